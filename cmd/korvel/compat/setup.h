// What a row of the command table holds besides its texts: the step that installs the
// command's flags and sets its run step.
#pragma once

#include <functional>

#include "cmd/korvel/compat/commands.h"

namespace korvel::compat {

using Setup = std::function<void(commandline::cli::Command&, const Services&)>;

// The flags of a command that shows what it reads from the store in one of the output forms.
struct ShowFlags {
  commandline::cliflags::OutputFlags Output;
  commandline::cliflags::KvstoreFlags Kvstore;
  void Install(commandline::cli::FlagSet& fs) {
    Output.Install(fs);
    Kvstore.Install(fs);
  }
};

Setup GetConfig();
Setup SetConfig();
Setup ViewLog();
Setup Stat();
Setup Top();
Setup KvGet();
Setup KvWatch();
Setup KvPut();
Setup KvDelete();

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
