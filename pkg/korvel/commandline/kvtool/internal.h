// Shared by the kvtool commands; not for the command tree.
#pragma once

#include <string>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/korvel/commandline/kvtool/flags.h"
#include "pkg/korvel/commandline/step_result.h"

namespace korvel::kvtool::internal {

using commandline::StepResult;

StepResult CheckOutput(const OutputFlags& o);
StepResult CheckRange(const OutputFlags& o, const rangeFlags& r,
                      const std::vector<std::string>& keys);
// 2 "error in the kvstore backend: %v", or the cancellation once ctx has ended.
StepResult StoreFailure(const base::Context& ctx, const base::Error& err);
// Logs err at level error; success with ignore (the item is skipped), else 1 with its text.
StepResult PrintFailure(const base::Error& err, bool ignore);

}  // namespace korvel::kvtool::internal
