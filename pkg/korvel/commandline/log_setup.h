// The tool's logging set-up. Until it runs the logger writes error records (and worse) to
// standard error; afterwards records leave only through two hooks: one to standard error at
// the --verbose threshold (none with --quiet), and one to the system log at the local
// configuration's tool level. Hooks run under the logger's lock and never log themselves.
// Called once, from the root's pre-run, in the main task.
#pragma once

#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/korvel/commandline/cliflags/cliflags.h"
#include "pkg/korvel/localconf/config.h"
#include "pkg/logging/logger.h"

namespace korvel::commandline {

inline constexpr const char* kSyslogTag = "korvel";
inline constexpr const char* kDefaultSyslogPath = "/dev/log";

// What the root's pre-run calls to set up logging.
class LogInitializer {
 public:
  virtual ~LogInitializer() = default;
  virtual base::Error InitLogging(const cliflags::GlobalFlags& flags) = 0;
};

// Where the records go; the defaults are the process's.
struct LogTargets {
  logging::Logger* Logger = &logging::StandardLogger();
  std::vector<std::string> SyslogPaths = {kDefaultSyslogPath};
  int StderrFd = 2;
};

// Always succeeds: an unreachable system log is logged as a warning and left out.
base::Error InitLogging(const cliflags::GlobalFlags& flags, const localconf::Config& c,
                        const LogTargets& targets = {});

}  // namespace korvel::commandline
