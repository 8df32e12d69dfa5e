// "log view": shows the daemon's JSON log (or any file given) as readable lines, through a
// terminal pager when standard output is a terminal, decompressing ".gz" files, and with
// follow shows what is appended until an interrupt or terminate signal.
//
// ViewLog is the command's whole run after the tree has parsed the flags, checked the
// argument count and validated --color. It runs on the calling task; it installs its own
// handler of SIGINT and SIGTERM for its duration (the signal kit's dispatcher must be the
// process's way of taking signals). The file descriptors and the environment are borrowed.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/korvel/commandline/logtool/flags.h"
#include "pkg/korvel/localconf/config.h"

namespace korvel::logtool {

// The file shown when no path is given, and its directory when the configuration fails.
inline constexpr std::string_view kLogFileName = "korvel-monitor.log";

struct ViewEnv {
  localconf::LocalConfigLoader* confLoader = nullptr;  // required
  std::vector<std::string> environment;                // the tool's, NAME=VALUE entries
  int stdout_fd = 1;                                   // also the pager's standard output
  int stderr_fd = 2;                                   // the pager's standard error
  // Called on the view's task whenever following is about to wait for the file to change,
  // the first time once the watch is in place.
  std::function<void()> waitingForTest;
};

// How the view ended: code 0 without an error, else the exit code and the error the tool
// reports ("Error: " and its text).
struct Outcome {
  int code = 0;
  base::Error error;
};

// path is the positional argument, empty when none was given.
Outcome ViewLog(const std::string& path, const ViewFlags& flags, ViewEnv& env);

}  // namespace korvel::logtool
