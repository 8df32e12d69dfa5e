// MasterLoop: the cluster master. One instance is built unstarted, started once, and runs
// until Stop or until one error reaches Error(); the guard then builds a fresh one, which
// loads the stored cluster state again, so nothing in memory outlives an error.
//
// A started loop owns its State, a crash processor, an agent start gate, an outbox watcher
// over every outbox and the boot-timestamp watcher; it borrows the active loop's all-node
// heartbeat watcher and key-value client, which it never closes. One main task waits on all
// event sources at once and handles one event to its end before the next; it is the only
// writer of the cluster state record, and everything one event changes (state, inbox orders,
// the emptied outbox key) is written in one multi-key write.
//
// The message builders return prepared store items (not written) for the caller's own
// multi-key write, except notifyBroadcast, which writes its items alone. Each message is
// stamped with the capabilities its recipient announced, filtered by this build's table.
// The cluster state is read only through the state's read lock; no lock is held while
// building or writing, nor while a script runs.
//
// Threads: Start and Stop belong to the owner (the guard), one at a time; Error() may be
// read from any thread. The main task calls everything else; notifyBroadcast also runs on
// other tasks of the loop at the same time. At most one error per instance enters Error().
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/base/chan.h"
#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/waitgroup.h"
#include "pkg/heartbeat/watcher.h"
#include "pkg/instrumentation/metrics.h"
#include "pkg/keyvalue/interface.h"
#include "pkg/korvel/globalconf/monitor.h"
#include "pkg/korvel/kvclient/boot/watcher.h"
#include "pkg/korvel/kvclient/mailbox/outbox_watcher.h"
#include "pkg/korvel/monitor/agent_syncer.h"
#include "pkg/korvel/monitor/crash_processor.h"
#include "pkg/korvel/monitor/master/state.h"
#include "pkg/korvel/monitor/scheduler/scheduler.h"
#include "pkg/korvel/proto/capabilities.h"
#include "pkg/korvel/proto/inbox_message.h"
#include "pkg/korvel/proto/outbox_message.h"
#include "pkg/logging/logger.h"
#include "pkg/loop/loop.h"
#include "pkg/scripting/interface.h"

namespace korvel::monitor {

using InboxItems = std::vector<keyvalue::KeyValue>;

// What the loop uses of its crash processor (CrashProcessor in production, a test's double
// otherwise); the contract is CrashProcessor's.
class CrashProcessorPort {
 public:
  virtual ~CrashProcessorPort() = default;
  virtual void SetLockoutThreshold(uint64_t n) = 0;
  virtual void SetRebootThreshold(uint64_t n) = 0;
  virtual void SetSoftLockoutPeriod(base::Duration d) = 0;
  virtual base::Error Start(const base::Context& ctx) = 0;
  virtual void Stop() = 0;
  virtual void AddNode(const std::string& nodeId, const std::string& clientId) = 0;
  virtual void DeleteNode(const std::string& nodeId, const std::string& clientId) = 0;
  virtual void DeleteNodeForcefully(const std::string& nodeId) = 0;
  virtual base::Chan<proto::LockoutType> Status() const = 0;
  virtual base::Chan<std::vector<CrashEvent>> Crash() const = 0;
};

// What the loop uses of its agent start gate; the contract is AgentSyncer's.
class AgentSyncerPort {
 public:
  virtual ~AgentSyncerPort() = default;
  virtual base::Error Start(const base::Context& ctx) = 0;
  virtual void Stop() = 0;
  virtual void InitNode(const std::string& nodeId) = 0;
  virtual void RelocateCount(const std::string& nodeId, int64_t count) = 0;
  virtual void RelocateDone(const std::string& nodeId) = 0;
  virtual void AddRequest(const std::string& nodeId, const std::string& clientId) = 0;
  virtual void DeleteRequest(const std::string& nodeId) = 0;
  virtual base::Chan<AgentSyncEvent> Result() const = 0;
};

// Makes the crash processor with its initial lockout and tracked nodes (handed over).
using CrashProcessorFactory = std::function<std::unique_ptr<CrashProcessorPort>(
    proto::LockoutType initial, std::map<std::string, CrashedNodeState>&& nodes)>;
// Makes the gate with its initial delay.
using AgentSyncerFactory = std::function<std::unique_ptr<AgentSyncerPort>(base::Duration initial)>;

// The seams of a master loop; each null or empty member takes the daemon's own.
struct MasterLoopSeams {
  base::Clock* Clock = nullptr;                  // the system clock
  globalconf::Monitor* ConfigMonitor = nullptr;  // GlobalConfigMonitor()
  instrumentation::Metrics* Metrics = nullptr;   // the process-wide metrics
  CrashProcessorFactory NewCrashProcessor;       // a CrashProcessor on Clock
  AgentSyncerFactory NewAgentSyncer;             // an AgentSyncer on Clock
};

class MasterLoop : public loop::Loop {
 public:
  // The client and the heartbeat watcher are borrowed from the active loop; scripts is the
  // hook-script runner; the state starts empty, bound to the client.
  MasterLoop(std::shared_ptr<keyvalue::Interface> client, std::shared_ptr<heartbeat::Watcher> hb,
             scripting::Interface& scripts, MasterLoopSeams seams = {});
  ~MasterLoop() override;  // stops
  MasterLoop(const MasterLoop&) = delete;
  MasterLoop& operator=(const MasterLoop&) = delete;

  base::Chan<base::Error> Error() override { return errorch_; }
  // Subscribes to the configuration, loads the state, starts both watchers, the crash
  // processor and the gate, then the main task. A failure undoes what was done, in reverse:
  // no task and no subscription are left, and the instance must not be started again.
  base::Error Start(const base::Context& ctx) override;
  // Cancels the loop and returns once every task of the loop has ended (the main task's
  // exit path closes the watchers and stops the crash processor and the gate). Never
  // closes the client or the heartbeat watcher. Idempotent; a no-op when never started.
  void Stop() override;

  // An unstarted loop working under ctx with its state loaded from the store.
  base::Error LoadForTest(const base::Context& ctx);
  master::State& StateForTest() { return s_; }

  // The node ids whose heartbeat is Ok, in no fixed order.
  std::vector<std::string> getOnlineNodes() const;

  // One execute_request "notify" per online node (registered or not), sharing one event id.
  base::Result<InboxItems> prepareBroadcast(std::string_view sourceId,
                                            std::string_view sourceAddress, std::string_view event,
                                            const std::vector<std::string>& extraEnv) const;
  // prepareBroadcast with the source's address from the state, written in one multi-key
  // write; nothing online: success without a write.
  base::Error notifyBroadcast(std::string_view sourceId, std::string_view event,
                              const std::vector<std::string>& extraEnv) const;
  // One relocate_request per target of the decision, to the target's inbox.
  base::Result<InboxItems> prepareRelocateRequests(std::string_view sourceId,
                                                   const scheduler::Decision& d) const;
  // One unregister_request per target of the decision, to the source's inbox.
  base::Result<InboxItems> prepareUnregisterRequests(std::string_view sourceId,
                                                     const scheduler::Decision& d) const;
  base::Result<InboxItems> prepareAgentInitReply(std::string_view nodeId,
                                                 std::string_view clientId) const;
  // The orders for a crashed node (reboot, execute or problem report) and the master's own
  // problem-report request: zero, one or two items, the crashed node's first.
  base::Result<InboxItems> prepareRebootRequest(std::string_view crashedId, bool reboot,
                                                base::Time eventTime) const;

  // Offers err to Error() unless an error of this instance was offered already or the
  // loop's context has ended; never waits.
  void sendError(const base::Error& err);

 private:
  // What the exit path undoes, in the order Start made it.
  void undo();
  void run();
  // The exit path: err (if any) offered, then everything the instance started ended.
  void exit(const base::Error& err);

  void handleConfig(const globalconf::Event& ev);
  base::Error handleLockout(const proto::LockoutType& status);
  void handleHeartbeat(const heartbeat::Event& ev);
  void handleBootTimestamp(const boot::TimestampEvent& ev);
  base::Error handleOutbox(const proto::OutboxEvent& ev);
  base::Error handleCrashBatch(const std::vector<CrashEvent>& batch);
  base::Error handleAgentSync(const AgentSyncEvent& ev);

  // A per-crash task (counted in wg_, joined by Stop) running handleNodeCrash; a node
  // resumed at start (pending) is first logged and given to the gate. Called by Start
  // before the main task runs and then by the main task alone.
  void startCrashTask(std::string nodeId, std::string clientId, std::string_view pending = {});
  // Revokes the crashed node's client and announces the crash, then hands the node to the
  // main task on schedule_; each step only after the one before succeeded. A failure goes
  // to sendError and leaves the node "pending" for the next instance.
  void handleNodeCrash(const std::string& nodeId, const std::string& clientId);
  // Places the node's resources, unregisters them here, records them in transition and
  // writes the state with the relocate requests in one multi-key write.
  base::Error relocateNode(const std::string& nodeId);
  // Tells the gate how many relocations the node's agent waits for.
  void setRelocateCount(const std::string& nodeId, const scheduler::Decision& d);
  // Runs "unregister" for every resource of the decision's relocation part in parallel;
  // the failed ones move to its broken part. The loop's end: its error, d unchanged. d is
  // changed only after every task started here has ended.
  base::Error unregisterResources(std::string_view source, scheduler::Decision& d);
  // Announces a manual relocation here and to every online node; a failure goes to
  // sendError and the relocation still goes on.
  void handleResourceRelocation(const proto::ResourceRelocate& q, const std::string& clientId);
  // Places the resource and records it in transition, leaving it on its source's list;
  // the unregister requests for the source's inbox.
  base::Result<InboxItems> relocateResource(const proto::ResourceRelocate& q);
  // Places the broken resource (or all), unregisters them here and records them in
  // transition from "broken"; the relocate requests.
  base::Result<InboxItems> relocateBroken(const proto::CleanupBroken& q);

  // What node_leave's follow-up needs of the leaving node, noted before Process drops it.
  struct leavingNode {
    std::string address;
    std::string hostname;
  };
  // The inbox messages that follow an admitted message (and its commands to the crash
  // processor and the gate).
  base::Result<InboxItems> followUp(const proto::OutboxEvent& ev, const leavingNode& leaving);
  base::Result<InboxItems> followUnregisterReply(const std::string& sender,
                                                 const proto::UnregisterReply& p);

  // The supported capabilities the node announced, in the table's order; "basic" alone for
  // an unregistered node or one without the annotation.
  proto::Capabilities stampFor(std::string_view nodeId) const;

  const std::shared_ptr<keyvalue::Interface> client_;
  const std::shared_ptr<heartbeat::Watcher> hbWatcher_;
  scripting::Interface& scripts_;
  base::Clock& clock_;
  globalconf::Monitor& configMon_;
  instrumentation::Metrics& metrics_;
  const CrashProcessorFactory newCrashProcessor_;
  const AgentSyncerFactory newAgentSyncer_;
  const logging::Entry log_;
  const base::Chan<base::Error> errorch_{1};
  const base::Chan<std::string> schedule_{0};
  master::State s_;

  // Set by Start before the main task runs; afterwards read by the tasks, changed by none
  // (the exit path ends what they point to but keeps the objects until destruction).
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::Chan<globalconf::Event> configch_;
  std::unique_ptr<mailbox::OutboxWatcher> outbox_;
  std::unique_ptr<boot::TimestampWatcher> boot_;
  std::unique_ptr<CrashProcessorPort> crash_;
  std::unique_ptr<AgentSyncerPort> gate_;

  std::atomic<bool> errorSent_ = false;
  base::WaitGroup wg_;  // the main task and the crash tasks
  std::jthread main_;
  // The per-crash tasks; appended to by Start, then by the main task only, joined by Stop.
  std::vector<std::jthread> crashTasks_;
  // Main task only: the ids of every admitted agent_init_request not answered yet, per
  // sender. Such a request stays stored until the gate's answer is written with its trim,
  // so that an instance ending while the gate holds it leaves it for the next instance.
  std::map<std::string, std::vector<std::string>> heldInit_;
};

// The master loop the daemon runs: the daemon's clock, configuration monitor and metrics
// unless seams name others.
std::unique_ptr<MasterLoop> NewMasterLoop(std::shared_ptr<keyvalue::Interface> client,
                                          std::shared_ptr<heartbeat::Watcher> hb,
                                          scripting::Interface& scripts,
                                          MasterLoopSeams seams = {});

// Appends a message of the type with the payload fill sets, for the inbox of node `to`; the
// encoding error of the message, with nothing appended.
base::Error AppendInboxMessage(InboxItems& items, proto::Capabilities caps, std::string_view type,
                               std::string_view to,
                               const std::function<void(proto::InboxData&)>& fill);

// The supported table's entries that occur in announced, in the table's order, each once.
proto::Capabilities StampCapabilities(const proto::Capabilities& announced);

}  // namespace korvel::monitor
