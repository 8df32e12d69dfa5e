// The special outcomes of an agent request, returned by Do as error values and recognised by
// the request task by their exact type (a wrapped one is an ordinary error):
//  - response: the reply to the inbox message the request came from; the task writes it
//    together with the trimmed message in one multi-key write;
//  - InitRequest: an outbox item to write (the agent-initialization request).
// The node reboot outcome is RebootRequest (daemon_errors.h).
// extra: what a held problem-report request offers beyond Do: its coredump step, and drop,
// which releases it without running it. Immutable values; any thread.
#pragma once

#include "pkg/base/error.h"
#include "pkg/keyvalue/key_value.h"

namespace korvel::monitor {

class InitRequest : public base::ErrorValue {
 public:
  explicit InitRequest(keyvalue::KeyValue item) : kv(std::move(item)) {}
  std::string Text() const override { return "agent initialization is requested"; }
  keyvalue::KeyValue kv;
};

class response : public base::ErrorValue {
 public:
  explicit response(keyvalue::KeyValue item) : kv(std::move(item)) {}
  std::string Text() const override { return ""; }
  keyvalue::KeyValue kv;
};

base::Error newInitRequest(keyvalue::KeyValue kv);
base::Error newResponse(keyvalue::KeyValue kv);

// The outcome's value when err is exactly a T, else null.
template <typename T>
const T* outcomeAs(const base::Error& err) {
  return err ? dynamic_cast<const T*>(err.Value()) : nullptr;
}

class extra {
 public:
  virtual ~extra() = default;
  virtual base::Error coredump() = 0;
  virtual void drop() = 0;
};

}  // namespace korvel::monitor
