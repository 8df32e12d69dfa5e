// The tool's command tree: the root with its global flags and pre-run, and every command
// below it, each made from one row of the command table (usage line, aliases, help texts,
// examples, hidden mark, argument rule, flags, run step). Built once per process by the
// entry, used by the main task.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/korvel/commandline/cli/command.h"
#include "pkg/korvel/commandline/cliflags/cliflags.h"
#include "pkg/korvel/commandline/log_setup.h"
#include "pkg/korvel/commandline/runner.h"
#include "pkg/korvel/localconf/config.h"
#include "pkg/scripting/interface.h"

namespace korvel::compat {

// What the run steps use of the program.
struct Services {
  localconf::LocalConfigLoader* Loader = nullptr;
  localconf::LocalConfigSaver* Saver = nullptr;
  commandline::CommandRunner* Runner = nullptr;
  commandline::InterruptHandler* Interrupts = nullptr;
  scripting::Interface* Scripts = nullptr;
  // The runner's clock (the sender's re-join pause runs on it).
  base::Clock* Clock = nullptr;
  // The log viewer's pager when PAGER is not set; empty: the viewer's own default.
  std::string Pager;
};

// The root "korvel": global flags, completion functions, and the pre-run that sets up
// logging (its failure leaves logging as it was), silences errors with --quiet and logs the
// arguments. li must outlive the command.
std::unique_ptr<commandline::cli::Command> NewRootCommand(std::vector<std::string> args,
                                                          commandline::LogInitializer& li);

// The commands below the root, in the order of the table.
std::vector<std::unique_ptr<commandline::cli::Command>> NewCommands(const Services& s);
// The groups, with their commands.
std::unique_ptr<commandline::cli::Command> NewKvtoolCommand(const Services& s);
std::unique_ptr<commandline::cli::Command> NewLogCommand(const Services& s);

}  // namespace korvel::compat
