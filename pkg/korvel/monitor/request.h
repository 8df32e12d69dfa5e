// request: one action of the node agent, made from one inbox message and run once by a task
// of its own. The error Do returns is its outcome; the agent tells the special outcomes
// apart by the error value's type (see request_outcome.h). A request that has a step to run
// just before the node reboots also implements coredumpStep.
// Each request is used by one task at a time.
#pragma once

#include "pkg/base/error.h"

namespace korvel::monitor {

class request {
 public:
  virtual ~request() = default;
  virtual base::Error Do() = 0;
};

class coredumpStep {
 public:
  virtual ~coredumpStep() = default;
  virtual base::Error coredump() = 0;
};

}  // namespace korvel::monitor
