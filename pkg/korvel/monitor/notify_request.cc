/*
 * Starts all cluster-wide "notify" scripts with the request's environment and discards the
 * resulting error, so Do has none to report.
 */
#include "pkg/korvel/monitor/notify_request.h"

#include "pkg/korvel/monitor/agent_paths.h"

namespace korvel::monitor {

base::Error notify::Do() {
  (void)scripts_.RunAll(ctx_, "notify",
                        {scripting::WithEnvironment(env_), scripting::WithExecuteAll(),
                         scripting::WithScriptsDir(std::string(kClusterWideScriptsDir))});
  return nullptr;
}

}  // namespace korvel::monitor
