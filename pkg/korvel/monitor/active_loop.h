// ActiveLoop: decides whether this node runs the cluster master. It follows the own
// metadata server's status through a LocalStorageMonitor on the main client and, while that
// server leads, runs the master loop under a loop guard (fatal filter daemonFatalErrors)
// with a second key-value client bound to the local leader without the master-change grace
// period. It owns the all-node heartbeat watcher (metrics on): it drains the watcher while
// the node does not lead and hands it to the master loop while it leads. is_master is set
// when the own server leads (and stays set when the master then fails to start); the
// master metrics are reset when it stops leading, after a running master loop stopped and
// when the active loop stops. A failed heartbeat watcher, noticed by its absent event while
// not leading or by its end while leading, is reported and ends the instance, so that the
// guard builds a fresh one with a new watcher. Errors of the monitor and the master guard
// are reported on Error() (capacity 1).
// Threads: Start and Stop are called by the owner (the idle loop's guard), one at a time;
// after Start every field is touched only by the event task, which Stop joins.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "pkg/base/chan.h"
#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/heartbeat/watcher.h"
#include "pkg/keyvalue/config/backend.h"
#include "pkg/keyvalue/interface.h"
#include "pkg/korvel/globalconf/monitor.h"
#include "pkg/korvel/monitor/local_storage_monitor.h"
#include "pkg/korvel/monitor/master_loop.h"
#include "pkg/logging/logger.h"
#include "pkg/loop/guard.h"
#include "pkg/loop/loop.h"
#include "pkg/scripting/interface.h"

namespace korvel::monitor {

// Makes the master's key-value client from backend settings; the default is NewFromConfig.
using ClientFactory = std::function<base::Result<std::shared_ptr<keyvalue::Interface>>(
    const base::Context& ctx, const keyvalue::config::Backend& b)>;

struct ActiveLoopSeams {
  ClientFactory NewClient;      // empty: client::NewFromConfig
  MasterLoopFactory NewMaster;  // empty: NewMasterLoop on Scripts, Clock and ConfigMonitor
  // Of the master loop guard and of the default master; null: the system clock.
  base::Clock* Clock = nullptr;
  scripting::Interface* Scripts = nullptr;       // null: the installation's hook scripts
  globalconf::Monitor* ConfigMonitor = nullptr;  // null: GlobalConfigMonitor()
};

class ActiveLoop : public loop::Loop {
 public:
  explicit ActiveLoop(std::shared_ptr<keyvalue::Interface> client, ActiveLoopSeams seams = {});
  ~ActiveLoop() override;

  base::Chan<base::Error> Error() override { return errorch_; }
  base::Error Start(const base::Context& ctx) override;
  void Stop() override;

  // The embedded master loop builder's operations.
  std::unique_ptr<loop::Loop> Build() { return builder_->Build(); }
  void SetClient(std::shared_ptr<keyvalue::Interface> c) { builder_->SetClient(std::move(c)); }
  void SetHeartbeatWatcher(std::shared_ptr<heartbeat::Watcher> hb) {
    builder_->SetHeartbeatWatcher(std::move(hb));
  }

 private:
  base::Error startLocalStorageMonitor();
  void stopLocalStorageMonitor();
  base::Error startHeartbeatWatcher();
  base::Error startMasterLoop();
  void stopMasterLoop();
  void stop();
  bool masterLoopStarted() const { return localClient_ != nullptr; }
  bool sendError(const base::Error& err);
  void handleMemberEvent(const LocalMemberEvent& ev);
  void run();

  base::Context ctx_;
  base::CancelFunc cancel_;
  const base::Chan<base::Error> errorch_{1};
  const logging::Entry log_;
  const std::shared_ptr<keyvalue::Interface> client_;
  std::shared_ptr<keyvalue::Interface> localClient_;
  std::unique_ptr<LocalStorageMonitor> localStorageMonitor_;
  std::string localEndpoint_;
  std::unique_ptr<loop::Guard> masterLoop_;
  const std::shared_ptr<masterLoopBuilder> builder_;
  std::shared_ptr<heartbeat::Watcher> hbWatcher_;

  const ClientFactory newClient_;
  base::Clock& clock_;
  bool stopped_ = false;
  std::jthread task_;
};

std::unique_ptr<ActiveLoop> NewActiveLoop(std::shared_ptr<keyvalue::Interface> client,
                                          ActiveLoopSeams seams = {});

struct ActiveLoopBuilder : loop::Builder {
  std::shared_ptr<keyvalue::Interface> Client;
  ActiveLoopSeams Seams;

  std::unique_ptr<loop::Loop> Build() override;
};

}  // namespace korvel::monitor
