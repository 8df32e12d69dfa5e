// IdleLoop: the top loop of the node daemon, run by the entry under a loop guard for the life
// of the process. Start brings up, in order, the watchdog, the announcement of the node's
// runtime annotations (a "node_set_annotations" outbox message when they changed) and the
// cluster-wide configuration monitor; a failing step undoes the earlier ones in reverse.
// The event task runs until the loop's context ends, then stops everything it started
// (watchdog, configuration monitor). IdleLoopBuilder makes a fresh instance for every start
// and restart of the guard. Start and Stop are called by the guard, one at a time.
#pragma once

#include <memory>
#include <thread>

#include "pkg/base/chan.h"
#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/keyvalue/interface.h"
#include "pkg/korvel/globalconf/monitor.h"
#include "pkg/korvel/monitor/watchdog/watchdog.h"
#include "pkg/logging/logger.h"
#include "pkg/loop/loop.h"
#include "pkg/scripting/interface.h"

namespace korvel::monitor {

class IdleLoop : public loop::Loop {
 public:
  IdleLoop(std::shared_ptr<keyvalue::Interface> client, globalconf::Monitor& confMon,
           base::Clock& clock, scripting::Interface& scripts);
  ~IdleLoop() override;

  base::Chan<base::Error> Error() override { return errorch_; }
  base::Error Start(const base::Context& ctx) override;
  void Stop() override;

 private:
  base::Error syncNodeInfo();
  void run();

  const std::shared_ptr<keyvalue::Interface> client_;
  globalconf::Monitor& confMon_;
  base::Clock& clock_;
  scripting::Interface& scripts_;
  const base::Chan<base::Error> errorch_{1};
  const logging::Entry log_;

  // Set by Start; afterwards touched only by the event task, which Stop joins.
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::unique_ptr<watchdog::Watchdog> watchdog_;
  std::jthread task_;
};

struct IdleLoopBuilder : loop::Builder {
  std::shared_ptr<keyvalue::Interface> Client;
  globalconf::Monitor* ConfigMonitor = nullptr;  // default: GlobalConfigMonitor()
  base::Clock* Clock = &base::SystemClock();
  scripting::Interface* Scripts = &scripting::Default();

  std::unique_ptr<loop::Loop> Build() override;
};

}  // namespace korvel::monitor
