/*
 * Turns each option into a closure over its value and applies a list of them to one ScriptOps; a
 * later option replaces an earlier one, except that environment entries add up.
 */
#include "pkg/scripting/options.h"

namespace korvel::scripting {

void ScriptOps::Apply(const std::vector<Op>& ops) {
  for (const auto& op : ops) op(*this);
  if (ScriptsDir.empty()) ScriptsDir = kDefaultScriptsDir;
}

Op WithOutputHandler(scripting::OutputHandler h) {
  // Copied, not moved out: the same Op is applied again for each script of a call.
  return [h = std::move(h)](ScriptOps& o) { o.OutputHandler = h; };
}

Op WithEnvironment(std::vector<std::string> entries) {
  return [entries = std::move(entries)](ScriptOps& o) {
    o.Environment.insert(o.Environment.end(), entries.begin(), entries.end());
  };
}

Op WithIgnoreMissingScript() {
  return [](ScriptOps& o) { o.IgnoreMissingScript = true; };
}

Op WithScriptsDir(std::string dir) {
  return [dir = std::move(dir)](ScriptOps& o) { o.ScriptsDir = dir; };
}

Op WithExecuteAll() {
  return [](ScriptOps& o) { o.ExecuteAll = true; };
}

// Keeps a pointer, so clock must outlive the calls that are given this Op.
Op WithClockForTest(base::Clock& clock) {
  return [c = &clock](ScriptOps& o) { o.ClockForTest = c; };
}

}  // namespace korvel::scripting
