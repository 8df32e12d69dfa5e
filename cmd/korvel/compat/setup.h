// What a row of the command table holds besides its texts: the step that installs the
// command's flags and sets its run step.
#pragma once

#include <functional>

#include "cmd/korvel/compat/commands.h"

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

}  // namespace korvel::compat
