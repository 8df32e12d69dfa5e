// Test support: a stand-in for the cluster master on a store, for the tool's request
// protocol. It watches every outbox and, by mode, applies each request's effect to the
// cluster state (the request rules decide refusals, which it only deletes) and deletes the
// key; or only deletes the key; or never answers. It handles the request types the tool
// sends. Its task is started by the constructor and joined by Stop or the destructor.
#pragma once

#include <memory>
#include <thread>

#include "pkg/base/chan.h"
#include "pkg/base/context.h"
#include "pkg/keyvalue/interface.h"

namespace korvel::commandline::testing {

class StandInMaster {
 public:
  enum class Mode { Apply, DeleteOnly, Never };

  StandInMaster(std::shared_ptr<keyvalue::Interface> kv, Mode mode);
  ~StandInMaster() { Stop(); }
  StandInMaster(const StandInMaster&) = delete;
  StandInMaster& operator=(const StandInMaster&) = delete;

  // Returns once the outbox watch is running, so no request written later is missed.
  void WaitReady();
  void Stop();

 private:
  void Run();
  void Handle(const keyvalue::KeyValue& item);

  const std::shared_ptr<keyvalue::Interface> kv_;
  const Mode mode_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::Chan<base::Unit> ready_{1};
  std::thread task_;
};

}  // namespace korvel::commandline::testing
