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

Setup Join();
Setup Leave();
Setup Suspend();
Setup Resume();
Setup ShowNodeInfo();
Setup CleanupBroken();
Setup ListSupportedRoles();
Setup AddResource();
Setup SetResource();
Setup DeleteResource();
Setup MoveResourceFrom();
Setup MoveResourceTo();
Setup RenameResource();
Setup ListResources();
Setup RelocateResource();

Setup GetRoles();
Setup SetRoles();
Setup AddRoleCmd();
Setup DeleteRoleCmd();
Setup EnableRoles();
Setup DisableRoles();

}  // namespace korvel::compat
