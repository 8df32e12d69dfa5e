// request: one action of the node agent, made from one inbox message and run once in a
// task of its own. Do's outcome tells the agent what to do with the message (the agent
// recognises its special outcomes by the error's kind). A request that also has a step to
// run before the node reboots implements coredumpStep; the agent's reboot path looks for it.
// Each object is used by one task at a time.
#pragma once

#include "pkg/base/error.h"

namespace korvel::monitor {

class request {
 public:
  virtual ~request() = default;
  virtual base::Error Do() = 0;
};

// The step a problem report runs on the reboot path, before the node goes down; the report
// itself is collected after the reboot.
class coredumpStep {
 public:
  virtual ~coredumpStep() = default;
  virtual base::Error coredump() = 0;
};

}  // namespace korvel::monitor
