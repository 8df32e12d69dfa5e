// IdleLoop: the top loop of the node daemon, run by the entry under a loop guard for the life
// of the process (the entry owns the watchdog, which outlives the instances). Start brings
// up, in order, the announcement of the node's
// runtime annotations (a "node_set_annotations" outbox message when they changed), the
// cluster-wide configuration monitor, the guards of the active and the agent loop and the
// watcher of the node's own heartbeat; a failing step undoes the earlier ones in reverse.
// The event task follows the own heartbeat: an Ok event of the local mount's client runs
// pending post-upgrade actions, records the boot once per operating-system boot and keeps
// the resource syncer running at RESOURCE_SYNC_PERIOD; a lost heartbeat stops the syncer.
// An error of a guard or a failed heartbeat watch ends the instance and is reported on
// Error(). IdleLoopBuilder makes a fresh instance for every start and restart of the guard.
// Start and Stop are called by the guard, one at a time.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "pkg/base/chan.h"
#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/heartbeat/watcher.h"
#include "pkg/keyvalue/interface.h"
#include "pkg/korvel/globalconf/monitor.h"
#include "pkg/korvel/localconf/config.h"
#include "pkg/korvel/monitor/boot_marker.h"
#include "pkg/korvel/upgrade/v1/actions.h"
#include "pkg/logging/logger.h"
#include "pkg/loop/guard.h"
#include "pkg/loop/loop.h"
#include "pkg/scripting/interface.h"
#include "pkg/storage/mount.h"

namespace korvel::monitor {

// The resource list syncer as the idle loop drives it; the daemon's is resource_syncer::S.
class IdleLoopSyncer {
 public:
  virtual ~IdleLoopSyncer() = default;
  virtual void SetPeriod(base::Duration period) = 0;
  virtual void Stop() = 0;
};

// Starts a syncer that runs until the context ends or Stop.
using SyncerFactory = std::function<std::unique_ptr<IdleLoopSyncer>(
    const base::Context&, std::shared_ptr<keyvalue::Interface>, base::Duration)>;

// What the idle loop reaches outside the store; the builder fills in the daemon's defaults.
struct IdleLoopSeams {
  // null: ActiveLoopBuilder on the main client, its master on this loop's clock, scripts and
  // configuration monitor
  std::shared_ptr<loop::Builder> ActiveLoop;
  std::shared_ptr<loop::Builder> AgentLoop;          // null: AgentLoopBuilder on the main client
  std::shared_ptr<runtimeBootTimestamp> BootMarker;  // null: the file-backed rbt
  storage::MountTable Mounts;
  upgrade::v1::Environment Upgrade;
  std::string LocalConfigPath = std::string(localconf::kConfigPath);
  SyncerFactory NewSyncer;  // empty: resource_syncer::NewWithClockAndScripts
};

class IdleLoop : public loop::Loop {
 public:
  IdleLoop(std::shared_ptr<keyvalue::Interface> client, globalconf::Monitor& confMon,
           base::Clock& clock, scripting::Interface& scripts, IdleLoopSeams seams = {});
  ~IdleLoop() override;

  base::Chan<base::Error> Error() override { return errorch_; }
  base::Error Start(const base::Context& ctx) override;
  void Stop() override;

 private:
  base::Error syncNodeInfo();
  base::Error startHeartbeatWatcher();
  bool skipHeartbeatAppearance(const std::string& clientId);
  base::Error executePostUpgradeActions();
  base::Error updateBootTimestamp(const std::string& clientId);
  void startResourceSyncer();
  void stopResourceSyncer();
  void syncerLifetime(base::Context ctx);
  // Handles one own-heartbeat event; an error ends the instance.
  base::Error onHeartbeat(const heartbeat::Event& ev);
  void reportError(const base::Error& err);
  void stopSequence();
  void run();

  const std::shared_ptr<keyvalue::Interface> client_;
  globalconf::Monitor& confMon_;
  base::Clock& clock_;
  scripting::Interface& scripts_;
  const base::Chan<base::Error> errorch_{1};
  const logging::Entry log_;

  IdleLoopSeams seams_;

  // Set by Start; afterwards touched only by the event task, which Stop joins.
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::shared_ptr<heartbeat::Watcher> hbWatcher_;
  std::unique_ptr<loop::Guard> activeLoop_;
  std::unique_ptr<loop::Guard> agentLoop_;
  base::CancelFunc syncerCancel_;
  std::jthread syncerTask_;
  std::jthread task_;
};

struct IdleLoopBuilder : loop::Builder {
  std::shared_ptr<keyvalue::Interface> Client;
  globalconf::Monitor* ConfigMonitor = nullptr;  // default: GlobalConfigMonitor()
  base::Clock* Clock = &base::SystemClock();
  scripting::Interface* Scripts = &scripting::Default();
  IdleLoopSeams Seams;

  std::unique_ptr<loop::Loop> Build() override;
};

}  // namespace korvel::monitor
