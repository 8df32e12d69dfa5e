// The master loops that the active loop runs while this node's metadata server leads, and
// masterLoopBuilder, from which the active loop's master loop guard makes each of them.
// Contract: Build takes the client and the all-node heartbeat watcher most recently given
// (SetClient, SetHeartbeatWatcher), starts nothing and never fails; the builder owns
// neither (the active loop closes both). While a master loop runs it is the only reader of
// the heartbeat watcher's events, and it offers "error in heartbeat watcher" on its Error()
// channel when the watcher reports a failed watch.
// Threads: the setters are called by the active loop's event task, Build by the guard's
// task; the builder's mutex orders them.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "pkg/heartbeat/watcher.h"
#include "pkg/keyvalue/interface.h"
#include "pkg/loop/loop.h"

namespace korvel::monitor {

// Makes one unstarted master loop over a client and the all-node heartbeat watcher.
using MasterLoopFactory = std::function<std::unique_ptr<loop::Loop>(
    std::shared_ptr<keyvalue::Interface> client, std::shared_ptr<heartbeat::Watcher> hb)>;

class masterLoopBuilder : public loop::Builder {
 public:
  // factory: what Build calls; empty means NewMasterLoop over the installation's scripts
  // with the daemon's clock and configuration monitor.
  explicit masterLoopBuilder(MasterLoopFactory factory = nullptr);

  std::unique_ptr<loop::Loop> Build() override;
  void SetClient(std::shared_ptr<keyvalue::Interface> client);
  void SetHeartbeatWatcher(std::shared_ptr<heartbeat::Watcher> hb);

 private:
  std::mutex mu_;
  std::shared_ptr<keyvalue::Interface> client_;
  std::shared_ptr<heartbeat::Watcher> hbWatcher_;
  const MasterLoopFactory factory_;
};

}  // namespace korvel::monitor
