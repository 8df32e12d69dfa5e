// MasterLoop's start, end and main task, with the events that change nothing in the store
// (configuration, heartbeats, boot timestamps) and the lockout status.
#include <fmt/format.h>

#include "pkg/base/select.h"
#include "pkg/korvel/globalconf/param.h"
#include "pkg/korvel/monitor/master_messages.h"
#include "pkg/logging/component.h"

namespace korvel::monitor {
namespace {

// Passed to the agent syncer whether it comes from the injected factory or is the real one.
constexpr base::Duration kAgentSyncDelay = std::chrono::seconds(30);

// Owns a CrashProcessor and forwards every call unchanged, so MasterLoop can work through the port
// and newCrashProcessor_ can put another implementation in its place.
class crashProcessor : public CrashProcessorPort {
 public:
  explicit crashProcessor(std::unique_ptr<CrashProcessor> p) : p_(std::move(p)) {}
  void SetLockoutThreshold(uint64_t n) override { p_->SetLockoutThreshold(n); }
  void SetRebootThreshold(uint64_t n) override { p_->SetRebootThreshold(n); }
  void SetSoftLockoutPeriod(base::Duration d) override { p_->SetSoftLockoutPeriod(d); }
  base::Error Start(const base::Context& ctx) override { return p_->Start(ctx); }
  void Stop() override { p_->Stop(); }
  void AddNode(const std::string& n, const std::string& c) override { p_->AddNode(n, c); }
  void DeleteNode(const std::string& n, const std::string& c) override { p_->DeleteNode(n, c); }
  void DeleteNodeForcefully(const std::string& n) override { p_->DeleteNodeForcefully(n); }
  base::Chan<proto::LockoutType> Status() const override { return p_->Status(); }
  base::Chan<std::vector<CrashEvent>> Crash() const override { return p_->Crash(); }

 private:
  const std::unique_ptr<CrashProcessor> p_;
};

// The same kind of adapter for the gate: it owns the AgentSyncer and adds no behaviour, leaving
// newAgentSyncer_ free to supply a substitute.
class agentSyncer : public AgentSyncerPort {
 public:
  explicit agentSyncer(std::unique_ptr<AgentSyncer> g) : g_(std::move(g)) {}
  base::Error Start(const base::Context& ctx) override { return g_->Start(ctx); }
  void Stop() override { g_->Stop(); }
  void InitNode(const std::string& n) override { g_->InitNode(n); }
  void RelocateCount(const std::string& n, int64_t c) override { g_->RelocateCount(n, c); }
  void RelocateDone(const std::string& n) override { g_->RelocateDone(n); }
  void AddRequest(const std::string& n, const std::string& c) override { g_->AddRequest(n, c); }
  void DeleteRequest(const std::string& n) override { g_->DeleteRequest(n); }
  base::Chan<AgentSyncEvent> Result() const override { return g_->Result(); }

 private:
  const std::unique_ptr<AgentSyncer> g_;
};

// Configuration holds periods as plain unsigned seconds; a value of 3600 becomes one hour.
base::Duration SecondsAsDuration(uint64_t seconds) {
  return std::chrono::duration_cast<base::Duration>(std::chrono::seconds(seconds));
}

std::string EventText(const heartbeat::Event& ev) {
  // Doubled braces are fmt's escape for literal ones, so the text comes out as {Status:...
  // NodeId:... ClientId:...}.
  return fmt::format("{{Status:{} NodeId:{} ClientId:{}}}", heartbeat::Text(ev.Status), ev.NodeId,
                     ev.ClientId);
}

}  // namespace

std::unique_ptr<MasterLoop> NewMasterLoop(std::shared_ptr<keyvalue::Interface> client,
                                          std::shared_ptr<heartbeat::Watcher> hb,
                                          scripting::Interface& scripts, MasterLoopSeams seams) {
  return std::make_unique<MasterLoop>(std::move(client), std::move(hb), scripts, std::move(seams));
}

// The main thread and the crash tasks use this object, so they must be joined before its members
// are destroyed.
MasterLoop::~MasterLoop() { Stop(); }

// Loads the state, opens the watchers, seeds the crash processor and the gate, and only then
// starts the main thread, which relies on all of them. Failures after the subscription go through
// undo().
base::Error MasterLoop::Start(const base::Context& ctx) {
  // Returns before cancel_ is set, so a later Stop finds nothing to do.
  if (!client_ || !hbWatcher_) return base::New("master loop has no client or heartbeat watcher");
  logging::ComponentInitMsg(log_, ctx);
  std::tie(ctx_, cancel_) = base::WithCancel(logging::NewChildContext(ctx, log_));
  // Subscribed before the values are read further down, so that a change arriving in between can
  // still reach handleConfig.
  configch_ = configMon_.Subscribe({globalconf::LOCKOUT_THRESHOLD, globalconf::SOFT_LOCKOUT_PERIOD,
                                    globalconf::REBOOT_THRESHOLD});

  if (base::Error err = s_.Load(ctx_)) {
    undo();
    return err;
  }
  outbox_ = mailbox::NewOutboxWatcher(ctx_, client_);
  auto initial = outbox_->Watch({mailbox::WithAll(), mailbox::WithStreamInitialMessages(),
                                 mailbox::WithDeleteTrimmedMessages()});
  if (!initial) {
    // Reset first, so that undo() doesn't call Close on a watcher that failed to start; boot_ is
    // treated the same way below.
    outbox_.reset();
    undo();
    return initial.error();
  }
  boot_ = boot::NewTimestampWatcher(ctx_, client_);
  if (base::Error err = boot_->WatchAll()) {
    boot_.reset();
    undo();
    return err;
  }

  std::map<std::string, heartbeat::CacheEntry> cache = hbWatcher_->GetCache();
  logging::Value::Strings cacheText;
  for (const auto& [id, e] : cache) {
    cacheText.push_back(fmt::format("{}: {} {}", id, heartbeat::Text(e.Status), e.ClientId));
  }
  log_.WithField("heartbeat_cache", cacheText).Debug("initial heartbeat cache contents");

  // Example: A is pending, B is suspended with a lost heartbeat, C is ok with a lost heartbeat,
  // and D is ok without a cache entry. Then crashed holds A and C, and pending holds A alone.
  std::map<std::string, CrashedNodeState> crashed;
  std::vector<std::pair<std::string, std::string>> pending;
  s_.ForEachNode([&](const std::string& id, globalstate::Node& n) {
    if (n.Status == proto::kNodeStatusPending) {
      // A pending node counts as crashed whatever its heartbeat says, under the client id stored
      // at the crash, which may differ from the one in the cache.
      crashed[id] = {n.Status, n.PendingClientId};
      pending.emplace_back(id, n.PendingClientId);
      return;
    }
    if (n.Status == proto::kNodeStatusSuspended) return;
    auto e = cache.find(id);
    if (e != cache.end() && e->second.Status == heartbeat::Lost) {
      crashed[id] = {n.Status, e->second.ClientId};
    }
  });

  proto::LockoutType lockout;
  s_.Read([&](const globalstate::Cluster& c) { lockout = c.Lockout; });
  metrics_.SetLockoutStatus(lockout);

  if (newCrashProcessor_) {
    crash_ = newCrashProcessor_(lockout, std::move(crashed));
  } else {
    auto p = NewCrashProcessorWithClock(clock_);
    p->InitialState(lockout).InitialNodes(std::move(crashed));
    crash_ = std::make_unique<crashProcessor>(std::move(p));
  }
  // The limits are set before the processor starts, so its first decisions already use the
  // configured values.
  crash_->SetLockoutThreshold(configMon_.Value(globalconf::LOCKOUT_THRESHOLD).Uint());
  crash_->SetSoftLockoutPeriod(
      SecondsAsDuration(configMon_.Value(globalconf::SOFT_LOCKOUT_PERIOD).Uint()));
  crash_->SetRebootThreshold(configMon_.Value(globalconf::REBOOT_THRESHOLD).Uint());
  crash_->Start(ctx_);

  gate_ = newAgentSyncer_
              ? newAgentSyncer_(kAgentSyncDelay)
              : std::make_unique<agentSyncer>(NewAgentSyncerWithClock(kAgentSyncDelay, clock_));
  gate_->Start(ctx_);

  // These nodes were stored as pending by handleCrashBatch but their evacuation wasn't finished,
  // so their tasks are started again. The ids can be moved out because the vector isn't used
  // afterwards.
  for (auto& [id, clientId] : pending) {
    startCrashTask(std::move(id), std::move(clientId), "pending");
  }
  log_.Debug("start");
  // Counted before the thread exists; otherwise a quick Stop could pass its Wait before run() was
  // accounted for.
  wg_.Add(1);
  main_ = std::jthread([this] { run(); });
  return nullptr;
}

// Takes back a Start that failed partway, closing only the watchers that were opened. It needs
// cancel_ and configch_, so it may be called only after both are set.
void MasterLoop::undo() {
  if (boot_) boot_->Close();
  if (outbox_) outbox_->Close();
  cancel_();
  configMon_.Unsubscribe(configch_);
}

// Does nothing if Start never got as far as setting cancel_, and may be called again once
// everything is joined. It must not be called from the main thread or a crash task, which would
// then wait for itself.
void MasterLoop::Stop() {
  if (!cancel_) return;
  cancel_();
  wg_.Wait();
  if (main_.joinable()) main_.join();
  // Joined after the main thread, which starts crash tasks while handling batches; by now it can
  // no longer add to the vector being walked.
  for (auto& t : crashTasks_) t.join();
  crashTasks_.clear();
}

// Delivers at most one error per loop, as the exchange lets only the first caller through. Once
// the context is cancelled errors are dropped, so failures caused by stopping aren't reported.
void MasterLoop::sendError(const base::Error& err) {
  if (ctx_.Err() || errorSent_.exchange(true)) return;
  errorch_.TrySend(err);
}

void MasterLoop::exit(const base::Error& err) {
  // Must come before cancel_, because sendError discards anything once the context is cancelled.
  if (err) sendError(err);
  cancel_();
  configMon_.Unsubscribe(configch_);
  boot_->Close();
  outbox_->Close();
  gate_->Stop();
  crash_->Stop();
  log_.Debug("stop");
}

// Waits on all event sources and handles one event per pass on this thread, so the handlers called
// here don't overlap. That is what lets handleOutbox and handleAgentSync share heldInit_ without a
// lock.
void MasterLoop::run() {
  s_.UpdateResourceMetrics();
  // Read here only: the subscription is closed by the exit path alone, so a closed one is
  // not a failure; it is then no longer waited on.
  base::Chan<globalconf::Event> configch = configch_;
  const auto status = crash_->Status();
  const auto crashes = crash_->Crash();
  const auto gate = gate_->Result();
  const auto bootEvents = boot_->Chan();
  const auto outboxEvents = outbox_->Chan();
  const auto hbEvents = hbWatcher_->Chan();
  base::Error err;
  bool done = false;
  // A watcher's absent event or closed channel ends the loop, unless the loop's own end
  // closed it.
  auto failed = [&](std::string_view text) {
    done = true;
    if (!ctx_.Err()) err = base::New(std::string(text));
  };
  while (!done) {
    base::Select()
        .Done(ctx_, [&] { done = true; })
        .Recv(configch,
              [&](std::optional<globalconf::Event> ev) {
                if (ev) {
                  handleConfig(*ev);
                } else {
                  configch = {};
                }
              })
        .Recv(gate,
              [&](std::optional<AgentSyncEvent> ev) {
                // An absent value from the gate, status, schedule or crash channel is skipped,
                // whereas one from a watcher ends the loop.
                if (ev) err = handleAgentSync(*ev);
              })
        .Recv(status,
              [&](std::optional<proto::LockoutType> st) {
                if (st) err = handleLockout(*st);
              })
        .Recv(schedule_,
              [&](std::optional<std::string> nodeId) {
                if (nodeId) err = relocateNode(*nodeId);
              })
        .Recv(crashes,
              [&](std::optional<std::vector<CrashEvent>> batch) {
                if (batch) err = handleCrashBatch(*batch);
              })
        .Recv(bootEvents,
              [&](std::optional<std::optional<boot::TimestampEvent>> ev) {
                // Both levels are checked: the outer optional is empty when the channel is closed,
                // the inner one when the watcher sent an absent event.
                if (!ev || !*ev) return failed("detected error in the boot timestamp watcher");
                handleBootTimestamp(**ev);
              })
        .Recv(outboxEvents,
              [&](std::optional<std::optional<proto::OutboxEvent>> ev) {
                if (!ev || !*ev) return failed("detected error in the outbox watcher");
                err = handleOutbox(**ev);
              })
        .Recv(hbEvents,
              [&](std::optional<heartbeat::EventRef> ev) {
                if (!ev || !*ev) return failed("error in heartbeat watcher");
                handleHeartbeat(**ev);
              })
        .Wait();
    // Any error returned by a handler ends the loop, so a handler that wants to carry on after a
    // problem has to return nullptr.
    if (err) done = true;
  }
  exit(err);
  // Signalled after exit(), so Stop returns only when the watchers are closed and the gate and
  // crash processor have been stopped.
  wg_.Done();
}

// Passes changed limits to the running crash processor. The hourly crash threshold isn't among
// them, since handleCrashBatch reads its current value at each crash.
void MasterLoop::handleConfig(const globalconf::Event& ev) {
  for (const auto& [param, value] : ev) {
    switch (param) {
      case globalconf::LOCKOUT_THRESHOLD:
        crash_->SetLockoutThreshold(value.Uint());
        break;
      case globalconf::SOFT_LOCKOUT_PERIOD:
        crash_->SetSoftLockoutPeriod(SecondsAsDuration(value.Uint()));
        break;
      case globalconf::REBOOT_THRESHOLD:
        crash_->SetRebootThreshold(value.Uint());
        break;
      default:
        break;
    }
  }
}

base::Error MasterLoop::handleLockout(const proto::LockoutType& status) {
  log_.WithField("lockout_type", status).Debug("persist lockout status");
  s_.Modify([&](master::Cluster& c) { c.Lockout = status; });
  // Saved before the metric is set, so the metric doesn't show a status that failed to reach the
  // store. A failure ends the loop.
  if (base::Error err = s_.Save(ctx_)) return err;
  metrics_.SetLockoutStatus(status);
  return nullptr;
}

// Only nodes with status ok are passed on to crash_. A heartbeat from a pending or suspended node
// is ignored, so its return doesn't by itself cancel an evacuation or lift a suspension.
void MasterLoop::handleHeartbeat(const heartbeat::Event& ev) {
  // Stays empty if the callback isn't run, which is how an unregistered node is recognised.
  std::optional<proto::NodeStatus> status;
  s_.ReadNode(ev.NodeId, [&](const globalstate::Node& n) { status = n.Status; });
  if (!status) {
    log_.WithField("event", EventText(ev))
        .Debug("ignore heartbeat event for a non-registered node");
    return;
  }
  if (*status != proto::kNodeStatusOk) {
    log_.WithFields({{"event", EventText(ev)}, {"node_status", *status}})
        .Debug("ignore heartbeat event for a node with a non OK status");
    return;
  }
  switch (ev.Status) {
    case heartbeat::Ok: {
      log_.WithFields({{"heartbeat_status", "Ok"}, {"node_id", ev.NodeId}})
          .Info("change heartbeat status");
      std::optional<boot::TimestampEvent> ts = boot_->Get(ev.NodeId);
      // Heartbeat and boot timestamp can arrive in either order. If the timestamp for this client
      // id is already here, the node is removed outright; otherwise only DeleteNode is called with
      // the client id, and handleBootTimestamp does the forced removal when the timestamp follows.
      if (ts && ts->ClientId == ev.ClientId) {
        log_.WithFields({{"heartbeat_event", EventText(ev)},
                         {"boot_timestamp_event",
                          fmt::format("{{NodeId:{} ClientId:{} Time:{}}}", ts->NodeId, ts->ClientId,
                                      ts->Time.RFC3339Nano())}})
            .Debug("processing heartbeat event after corresponding boot timestamp event");
        crash_->DeleteNodeForcefully(ev.NodeId);
      } else {
        crash_->DeleteNode(ev.NodeId, ev.ClientId);
      }
      break;
    }
    case heartbeat::Lost:
      log_.WithFields({{"node_id", ev.NodeId}, {"client_id", ev.ClientId}})
          .Info("heartbeat expired");
      crash_->AddNode(ev.NodeId, ev.ClientId);
      break;
    default:
      break;
  }
}

// Counterpart of the Ok case in handleHeartbeat, for a timestamp that arrives after the heartbeat.
// Only a live heartbeat with the same client id changes anything; the other branches just log.
void MasterLoop::handleBootTimestamp(const boot::TimestampEvent& ev) {
  std::optional<heartbeat::CacheEntry> e = hbWatcher_->GetCacheEntry(ev.NodeId);
  const logging::Entry log = log_.WithField("node_id", ev.NodeId);
  if (!e) {
    log.Debug("boot timestamp event for unavailable node");
  } else if (e->Status == heartbeat::Ok && e->ClientId == ev.ClientId) {
    log.Debug("boot timestamp event");
    // With heartbeat client "c2", a timestamp from "c2" removes the node from the crash
    // candidates, while a leftover one from "c1" takes the next branch and leaves it there.
    crash_->DeleteNodeForcefully(ev.NodeId);
  } else if (e->Status == heartbeat::Ok) {
    log.WithFields({{"stored_client_id", e->ClientId}, {"received_client_id", ev.ClientId}})
        .Debug("boot timestamp event with different client identifiers");
  } else {
    log.WithField("heartbeat_status", heartbeat::Text(e->Status)).Debug("boot timestamp event");
  }
}

}  // namespace korvel::monitor
