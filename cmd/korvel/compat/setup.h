// What a row of the command table holds besides its texts: the step that installs the
// command's flags and sets its run step.
#pragma once

#include <functional>

#include "cmd/korvel/compat/commands.h"
#include "pkg/korvel/commandline/clierror/clierror.h"
#include "pkg/korvel/commandline/step_result.h"

namespace korvel::compat {

using Setup = std::function<void(commandline::cli::Command&, const Services&)>;

Setup GetConfig();
Setup SetConfig();
Setup ViewLog();
Setup Stat();
Setup Top();
Setup KvGet();
Setup KvWatch();
Setup KvPut();
Setup KvDelete();

// A step's outcome as the runner and the entry take it: a code becomes the exit-code error,
// an error for the runner to classify passes unchanged.
inline base::Error StepError(const commandline::StepResult& r) {
  if (r.Err) return r.Err;
  if (r.Code) return commandline::clierror::NewError(r.Code, r.Text);
  return nullptr;
}

}  // namespace korvel::compat
