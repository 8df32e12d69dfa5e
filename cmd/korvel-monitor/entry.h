// The process entry of korvel-monitor: flags, local configuration, the JSON log file and its
// reopening on hang-up, the main key-value client (retried on the back-off) and the wait for
// the store, the "start" record, unfencing, the watchdog (one for the life of the process),
// memory locking, the idle loop under its guard, /metrics, then the wait for a stop signal or an
// error from the idle loop guard, and the ordered way out (or the reboot of the node).
//
// Run returns the exit status; main leaves with _exit, since the signal dispatcher and
// library threads still run. The reboot path does not return: it ends the process through
// Options::Exit. Everything Run reaches outside the process is in Options, so a test host
// can run the whole daemon on the in-memory store. Called once per process, from main.
#pragma once

#include <prometheus/registry.h>

#include <functional>
#include <memory>
#include <string>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/keyvalue/config/backend.h"
#include "pkg/keyvalue/interface.h"
#include "pkg/loop/loop.h"
#include "pkg/scripting/interface.h"

namespace korvel::korvel_monitor {

inline constexpr const char* kLocalConfigPath = "/etc/korvel/korvel.json";
inline constexpr const char* kLogFileName = "korvel-monitor.log";

using ClientFactory = std::function<base::Result<std::shared_ptr<keyvalue::Interface>>(
    const base::Context&, const keyvalue::config::Backend&)>;
using IdleLoopFactory =
    std::function<std::shared_ptr<loop::Builder>(std::shared_ptr<keyvalue::Interface>)>;

struct Options {
  std::string ConfigPath = kLocalConfigPath;
  // Default: client::NewFromConfig.
  ClientFactory NewClient;
  // Builds the loop the idle loop guard runs. Default: the daemon's idle loop.
  IdleLoopFactory IdleLoop;
  scripting::Interface* Scripts = &scripting::Default();
  base::Clock* Clock = &base::SystemClock();
  // The watchdog's clock. Default: Clock.
  base::Clock* WatchdogClockForTest = nullptr;
  // Default: mlockall of current and future pages.
  std::function<base::Error()> LockMemory;
  // Default: the process-wide registry of the daemon's metrics.
  std::shared_ptr<prometheus::Registry> Registry;
  // Called once /metrics is being served.
  std::function<void(int port)> MetricsListeningForTest;
  // Closes the log file's descriptor (0 or -1 with errno). Default: close(2).
  std::function<int(int)> CloseFile;
  // Ends the process at once. Default: flush standard streams, then _exit.
  std::function<void(int)> Exit;
};

int Run(int argc, char** argv, Options opts = {});

}  // namespace korvel::korvel_monitor
