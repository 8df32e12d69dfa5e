// The process entry of korvel: builds the command tree, reveals hidden items when
// KORVEL_CLI_SHOW_HIDDEN is present, runs the command line, and turns the outcome into the
// exit code (0; a clierror's code; 4 for any other error), printing the usage after a usage
// error. Everything it reaches outside the process is in Options, so a test host can run the
// whole tool with its own files, sockets, store and scripts. Called once, from main.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cmd/korvel/details.h"
#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/keyvalue/config/backend.h"
#include "pkg/keyvalue/interface.h"
#include "pkg/korvel/commandline/log_setup.h"
#include "pkg/scripting/interface.h"

namespace korvel::tool {

inline constexpr const char* kLocalConfigPath = "/etc/korvel/korvel.json";
inline constexpr const char* kShowHiddenVariable = "KORVEL_CLI_SHOW_HIDDEN";

using ClientFactory = BackendClientFactory;

struct Options {
  std::string ConfigPath = kLocalConfigPath;
  // Tried in order; the first that accepts a connection gets the records.
  std::vector<std::string> SyslogPaths = {commandline::kDefaultSyslogPath};
  // Default: client::NewFromConfig.
  ClientFactory NewClient;
  scripting::Interface* Scripts = &scripting::Default();
  base::Clock* Clock = &base::SystemClock();
  // The log viewer's pager command; empty: its default.
  std::string Pager;
};

// Runs the command line and returns the exit code; writes to standard output and error.
int Run(int argc, char** argv, Options opts = {});

}  // namespace korvel::tool
