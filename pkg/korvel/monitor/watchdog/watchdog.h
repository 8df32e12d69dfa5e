// Watchdog: fences the node through the "fence" scripts (EVENT=FENCE) once a full
// WATCHDOG_TIMEOUT has passed without a successful cluster-status query on the main client,
// and unfences it (EVENT=UNFENCE) a 10s grace period after the store answers again. A
// timeout of 0 never fences. Two tasks: the checker, which queries the store and signals
// "alive", and the fencing task, which owns the fenced state and the timers; all timers on
// the injected clock.
// The daemon's entry owns one watchdog for the life of the process, from the unfence at
// start-up to the way out, so the fenced state outlives every rebuild of the loops below the
// entry. Start, Stop and StopOnFailure are called by the owner, one at a time; Fenced from any
// thread.
#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "pkg/base/chan.h"
#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/keyvalue/interface.h"
#include "pkg/korvel/globalconf/monitor.h"
#include "pkg/logging/logger.h"
#include "pkg/scripting/interface.h"

namespace korvel::watchdog {

class Watchdog {
 public:
  Watchdog(std::shared_ptr<keyvalue::Interface> client, globalconf::Monitor& confMon,
           base::Clock& clock, scripting::Interface& scripts);
  ~Watchdog();

  // Starts the watchdog's tasks; it does not fail.
  base::Error Start(const base::Context& ctx);
  // Cancels the tasks (a script run in progress through its context) and waits for them.
  void Stop();
  // Stop for a daemon that leaves on an error: unless the node is fenced already or the
  // timeout is 0, asks the store once more (for at most a check period) and fences the node
  // when it does not answer, since no watchdog will run until the store answers again.
  void StopOnFailure();
  // Whether the last fence run succeeded and no unfence run has since.
  bool Fenced() const { return fenced_.load(); }

 private:
  void spin();
  void fence(base::Chan<base::Unit> alive);
  base::Error run(const base::Context& ctx, const char* event);
  base::Duration Timeout() const;

  const std::shared_ptr<keyvalue::Interface> client_;
  globalconf::Monitor& confMon_;
  base::Clock& clock_;
  scripting::Interface& scripts_;
  const logging::Entry log_;
  // Written by the fencing task, then (after it ended) by StopOnFailure.
  std::atomic<bool> fenced_{false};

  // Set by Start, used by the tasks; Stop joins them before anything is reset.
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::thread task_;
};

std::unique_ptr<Watchdog> NewWithClockAndScripts(std::shared_ptr<keyvalue::Interface> client,
                                                 globalconf::Monitor& confMon, base::Clock& clock,
                                                 scripting::Interface& scripts);

}  // namespace korvel::watchdog
