// CrashProcessor: decides when lost nodes count as crashed and whether the cluster may fail
// over. The master loop reports nodes that lost their heartbeat (AddNode) and came back
// (DeleteNode, DeleteNodeForcefully); once a grace period passes without a change of the
// tracked set, the processor either hands out a batch of newly crashed nodes on Crash() or,
// with too many nodes down at once, enters a soft lockout and, if the count stays high
// when it ends, a hard lockout that lasts until no crashed node is tracked. Every change of
// the lockout status is handed out on Status(). It writes nothing and runs nothing.
// Contract: InitialState and InitialNodes come before Start. One task, started by Start and
// joined by Stop, alone owns the tracked nodes, both timers and the lockout. Command
// operations never wait (an unbounded FIFO; commands take effect in the order given) and
// after Stop return without effect. Deliveries are hand-offs: while one waits, the task
// takes no command and no expiry; Stop drops it. The setters may be called from any thread
// at any time; a new value applies from the next arming or decision, never to an armed
// timer. Status() and Crash() have one receiver, the master loop.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/base/chan.h"
#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/korvel/monitor/command_task.h"
#include "pkg/korvel/proto/enums.h"
#include "pkg/logging/logger.h"

namespace korvel::monitor {

struct CrashedNodeState {
  proto::NodeStatus Status;  // "ok" until handed out in a batch, then "pending"
  std::string ClientId;      // the mount client id with which the node was lost
};

struct CrashEvent {
  std::string NodeId;
  std::string ClientId;
  bool Reboot = false;  // the node is to be rebooted
  friend bool operator==(const CrashEvent&, const CrashEvent&) = default;
};

enum crashProcAction : int { crashProcAdd = 0, crashProcDelete = 1, crashProcForceDelete = 2 };

struct crashProcCommand {
  crashProcAction action = crashProcAdd;
  std::string nodeId;
  std::string clientId;  // empty for force delete
};

class CrashProcessor {
 public:
  explicit CrashProcessor(base::Clock& clock);
  ~CrashProcessor();  // stops

  CrashProcessor& InitialState(proto::LockoutType lockout);
  // Takes the map over as the tracked set.
  CrashProcessor& InitialNodes(std::map<std::string, CrashedNodeState>&& nodes);

  void SetGracePeriod(base::Duration d);
  void SetLockoutThreshold(uint64_t n);
  void SetRebootThreshold(uint64_t n);
  void SetSoftLockoutPeriod(base::Duration d);

  // Arms what the recorded lockout and tracked set call for and starts the task; ctx only
  // names the parent in the "init" record. Never fails.
  base::Error Start(const base::Context& ctx);
  // Ends the task (dropping a delivery in progress) and joins it.
  void Stop();

  void AddNode(const std::string& nodeId, const std::string& clientId);
  void DeleteNode(const std::string& nodeId, const std::string& clientId);
  void DeleteNodeForcefully(const std::string& nodeId);

  base::Chan<proto::LockoutType> Status() const { return statusch_; }
  base::Chan<std::vector<CrashEvent>> Crash() const { return eventch_; }

  // Returns once every command given before it took effect (and its deliveries were taken).
  bool SyncForTest(const base::Context& ctx) const { return task_.SyncForTest(ctx); }

 private:
  void run();
  void handle(const crashProcCommand& c);
  void restartGraceTimer();
  void armSoftLockout();
  void graceExpired();
  void softLockoutExpired();
  void makeBatch();
  void deliverStatus(std::string_view s);
  int64_t lockoutThreshold();
  std::string_view lockoutStatus() const;

  base::Clock& clock_;
  const logging::Entry log_;
  const base::Chan<std::vector<CrashEvent>> eventch_;
  const base::Chan<proto::LockoutType> statusch_;

  std::mutex mu_;  // guards the four settings
  base::Duration gracePeriod_;
  uint64_t lockoutThreshold_ = 3;
  uint64_t rebootThreshold_ = 3;
  base::Duration softLockoutPeriod_;

  // Set before Start, then owned by the task.
  proto::LockoutType initialLockout_;
  std::map<std::string, CrashedNodeState> nodes_;
  std::unique_ptr<base::Timer> graceTimer_;        // null unless a grace period runs
  std::unique_ptr<base::Timer> softLockoutTimer_;  // non-null exactly during a soft lockout
  bool hardLockout_ = false;                       // never set together with the soft timer

  internal::commandTask<crashProcCommand> task_;
};

// A processor with the built-in settings on the system clock.
std::unique_ptr<CrashProcessor> NewCrashProcessor();
std::unique_ptr<CrashProcessor> NewCrashProcessorWithClock(base::Clock& clock);

}  // namespace korvel::monitor
