// The errors that climb from a loop through every guard of the daemon up to its entry:
// a reboot request from the agent, and a key-value error that needs a new client.
// daemonFatalErrors is appended to the fatal filters of every guard the daemon makes.
#pragma once

#include <string>
#include <vector>

#include "pkg/base/error.h"

namespace korvel::monitor {

// The node must be rebooted; Environment is what the "reboot" scripts get.
class RebootRequest : public base::ErrorValue {
 public:
  explicit RebootRequest(std::vector<std::string> env) : Environment(std::move(env)) {}
  std::string Text() const override { return "node reboot is requested"; }
  std::vector<std::string> Environment;
};

base::Error NewRebootRequest(std::vector<std::string> env);

// True for exactly a RebootRequest or a keyvalue::Error with NeedsRestart, judged by the
// error itself: a wrapped one does not match.
bool daemonFatalErrors(const base::Error& err);

}  // namespace korvel::monitor
