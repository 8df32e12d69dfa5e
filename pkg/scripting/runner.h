// The hook-script runner. A script family is a name's numbered variants (regular files of
// the scripts directory whose name without its first three characters is the name: 10-fence,
// 20_fence) in byte order, then the file with the plain name. Each script runs with exactly
// X_KORVEL_CALLER=1 and the caller's entries as its environment, standard input empty,
// standard error logged line by line at debug level, standard output handed to the
// caller's handler; it is killed when the context ends. Every run is counted in
// korvel_script_executions_total with the last error it met.
//
// Callable from any task, in parallel; a call blocks until its script has ended and its
// output has been read. After cancellation it waits at most 5 s for the output readers; a
// handler still running then is left to the process-wide reaper.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/scripting/options.h"

namespace korvel::scripting {

// Runs the variants in order until one succeeds (all of them under ExecuteAll), then the
// plain script unless a variant succeeded; the result is the plain script's. A scripts
// directory that cannot be listed fails before anything runs.
base::Error RunAllScripts(const base::Context& ctx, std::string_view name,
                          const std::vector<Op>& ops);

// Runs one script file (links followed). Errors: "%q script is absent", "failed to stat %q
// script: %v", "%q failed: %s" (an Error with the process state), or the pipe, start or
// wait failure as it came.
base::Error RunScript(const base::Context& ctx, const std::string& path,
                      const std::vector<Op>& ops);

// The numbered variants of name in dir, sorted by byte order; symbolic links, directories
// and other non-regular entries are never variants.
base::Result<std::vector<std::string>> FindAllScripts(std::string_view name,
                                                      const std::string& dir);

}  // namespace korvel::scripting
