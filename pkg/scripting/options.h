// The options of one hook-script call: ScriptOps is built by applying Op values (made by
// the With* constructors) in order, after which an empty scripts directory becomes the
// installation's default. Plain values; an OutputHandler runs in a task of its own, so
// whatever it captures must be safe to use from there.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/stream.h"

namespace korvel::scripting {

// Where the installation keeps its hook scripts.
inline constexpr std::string_view kDefaultScriptsDir = "/usr/share/korvel";

// Receives a script's standard output; it may stop reading early, the runner drains the
// rest.
using OutputHandler = std::function<void(base::Reader&)>;

struct ScriptOps;
using Op = std::function<void(ScriptOps&)>;

struct ScriptOps {
  scripting::OutputHandler OutputHandler;  // absent: the output is discarded
  // Arguments after the script path; no caller sets them, so scripts run without any.
  std::optional<std::vector<std::string>> Args;
  std::vector<std::string> Environment;  // NAME=VALUE entries added to the environment
  bool IgnoreMissingScript = false;      // a script file that does not exist succeeds
  std::string ScriptsDir;                // kDefaultScriptsDir when empty
  bool ExecuteAll = false;               // run every numbered variant whatever the results
  // The clock that bounds the wait for output readers after cancellation; the system clock
  // when null.
  base::Clock* ClockForTest = nullptr;

  void Apply(const std::vector<Op>& ops);
};

Op WithOutputHandler(scripting::OutputHandler h);
Op WithEnvironment(std::vector<std::string> entries);
Op WithIgnoreMissingScript();
Op WithScriptsDir(std::string dir);
Op WithExecuteAll();
Op WithClockForTest(base::Clock& clock);

}  // namespace korvel::scripting
