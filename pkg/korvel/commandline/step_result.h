// StepResult: how a command's step ends, as the command tree needs it to pick the exit code.
// Either success, or an exit code with its message (what the tool reports with a code of its
// own), or an error that the command runner classifies itself: a store error that needs a new
// client (the run restarts) or the run's cancellation, passed on as the very sentinel (the
// run ends with 15 "interrupted"). The tree turns a code into the tool's exit-code error and
// returns Err unchanged. Plain value.
#pragma once

#include <string>
#include <utility>

#include "pkg/base/error.h"

namespace korvel::commandline {

struct StepResult {
  int Code = 0;      // 0 with Err null: success
  std::string Text;  // the message of a non-zero Code
  base::Error Err;   // set: for the runner to classify; Code and Text are then unused

  bool Ok() const { return Code == 0 && !Err; }

  static StepResult Success() { return {}; }
  static StepResult Exit(int code, std::string text) { return {code, std::move(text), nullptr}; }
  static StepResult Pass(base::Error err) { return {0, "", std::move(err)}; }
};

}  // namespace korvel::commandline
