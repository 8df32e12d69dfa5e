// The loop contract that every long-running part of the daemon implements, and the
// builder a guard makes fresh instances from. A loop reports asynchronous failures on its
// Error() channel (capacity 1); Start under a context either starts every task or none;
// Stop returns once its tasks have ended. Start and Stop are called by the owner, one at a
// time.
#pragma once

#include <functional>
#include <memory>

#include "pkg/base/chan.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"

namespace korvel::loop {

class Loop {
 public:
  virtual ~Loop() = default;
  virtual base::Chan<base::Error> Error() = 0;
  virtual base::Error Start(const base::Context& ctx) = 0;
  virtual void Stop() = 0;
};

class Builder {
 public:
  virtual ~Builder() = default;
  // A fresh, unstarted loop: nothing of a failed instance survives into the next.
  virtual std::unique_ptr<Loop> Build() = 0;
};

// True means the error is fatal for the guard.
using ErrorFilter = std::function<bool(const base::Error&)>;

}  // namespace korvel::loop
