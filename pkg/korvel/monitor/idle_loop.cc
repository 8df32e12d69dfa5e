/*
 * Runs the daemon's top loop on two tasks, one for events and one for the resource syncer. Start
 * works on the caller's thread in steps that can be undone, then hands the guards and the watcher
 * to run(), which handles heartbeats until the first error or cancellation and does the teardown
 * itself. An Ok heartbeat passes the client id check, the upgrade actions and the boot record
 * before it starts the syncer task, so a failure on the way keeps the later steps from running.
 * Both tasks use the client and the configuration monitor, and the syncer task is joined before
 * that monitor is stopped.
 */
#include "pkg/korvel/monitor/idle_loop.h"

#include "pkg/base/select.h"
#include "pkg/korvel/annotations/annotations.h"
#include "pkg/korvel/kvclient/boot/timestamp.h"
#include "pkg/korvel/kvclient/cluster/state.h"
#include "pkg/korvel/kvclient/mailbox/mailbox.h"
#include "pkg/korvel/monitor/active_loop.h"
#include "pkg/korvel/monitor/agent_loop.h"
#include "pkg/korvel/monitor/config_monitor.h"
#include "pkg/korvel/monitor/daemon_errors.h"
#include "pkg/korvel/monitor/resource-syncer/syncer.h"
#include "pkg/korvel/proto/capabilities.h"
#include "pkg/logging/component.h"
#include "pkg/logging/logger.h"

namespace korvel::monitor {
namespace {

// The annotations as "map[k:v k2:v2]", the form operators know from the logs.
std::string MapText(const proto::Annotations& a) {
  std::string s = "map[";
  bool first = true;
  for (const auto& [k, v] : a) {
    if (!first) s += " ";
    first = false;
    s += k + ":" + v;
  }
  return s + "]";
}

// Adapts resource_syncer::S to the interface the loop drives, so that another syncer can be put in
// its place through the seams.
class resourceSyncer : public IdleLoopSyncer {
 public:
  explicit resourceSyncer(std::unique_ptr<resource_syncer::S> s) : s_(std::move(s)) {}
  void SetPeriod(base::Duration period) override { s_->SetPeriod(period); }
  void Stop() override { s_->Stop(); }

 private:
  std::unique_ptr<resource_syncer::S> s_;
};

}  // namespace

IdleLoop::IdleLoop(std::shared_ptr<keyvalue::Interface> client, globalconf::Monitor& confMon,
                   base::Clock& clock, scripting::Interface& scripts, IdleLoopSeams seams)
    : client_(std::move(client)),
      confMon_(confMon),
      clock_(clock),
      scripts_(scripts),
      log_(logging::NewComponent("idle_loop", this)),
      seams_(std::move(seams)) {
  // Each default is filled in only where its seam is empty, so a caller can replace one piece and
  // keep the others.
  if (!seams_.ActiveLoop) {
    auto b = std::make_shared<ActiveLoopBuilder>();
    b->Client = client_;
    b->Seams.Clock = &clock_;
    b->Seams.Scripts = &scripts_;
    b->Seams.ConfigMonitor = &confMon_;
    seams_.ActiveLoop = std::move(b);
  }
  if (!seams_.AgentLoop) seams_.AgentLoop = std::make_shared<AgentLoopBuilder>(client_);
  if (!seams_.BootMarker) seams_.BootMarker = std::make_shared<rbt>();
  if (!seams_.NewSyncer) {
    // The factory needs this for the clock and the scripts. It is stored in the loop's own seams_,
    // next to the members it refers to.
    seams_.NewSyncer = [this](const base::Context& ctx, std::shared_ptr<keyvalue::Interface> client,
                              base::Duration period) -> std::unique_ptr<IdleLoopSyncer> {
      return std::make_unique<resourceSyncer>(resource_syncer::NewWithClockAndScripts(
          ctx, std::move(client), period, clock_, scripts_));
    };
  }
}

// The event task uses the members, so it has to be joined before they are destroyed.
IdleLoop::~IdleLoop() { Stop(); }

base::Error IdleLoop::Start(const base::Context& ctx) {
  logging::ComponentInitMsg(log_, ctx);
  std::tie(ctx_, cancel_) = base::WithCancel(logging::NewChildContext(ctx, log_));

  // Undoes the steps that succeeded, latest first.
  enum step { kNone, kConfMon, kActive, kAgent };
  // done names the last step that succeeded. If the agent guard fails to start, done is kActive:
  // the active guard and then the configuration monitor are stopped, while the agent guard is
  // merely dropped. The watcher is the last step that can fail and so has no entry here.
  auto undo = [&](int done, base::Error err) {
    if (done >= kAgent) agentLoop_->Stop();
    if (done >= kActive) activeLoop_->Stop();
    if (done >= kConfMon) confMon_.Stop();
    agentLoop_.reset();
    activeLoop_.reset();
    cancel_();
    return err;
  };

  if (auto err = syncNodeInfo()) return undo(kNone, err);
  if (auto err = confMon_.Start(ctx_, client_)) return undo(kNone, err);
  activeLoop_ = loop::NewGuard(seams_.ActiveLoop, clock_);
  activeLoop_->FatalAsyncErrors({daemonFatalErrors});
  if (auto err = activeLoop_->Start(ctx_)) return undo(kConfMon, err);
  agentLoop_ = loop::NewGuard(seams_.AgentLoop, clock_);
  agentLoop_->FatalAsyncErrors({daemonFatalErrors});
  if (auto err = agentLoop_->Start(ctx_)) return undo(kActive, err);
  if (auto err = startHeartbeatWatcher()) return undo(kAgent, err);
  // The task starts last because run() reads the guards and the watcher without a lock; from here
  // on they belong to it.
  task_ = std::jthread([this] { run(); });
  return nullptr;
}

// Only cancels and waits; the teardown happens in stopSequence on the event task. After a failed
// Start there is no task to join, since undo has already cleaned up, and before any Start both
// conditions are false.
void IdleLoop::Stop() {
  if (cancel_) cancel_();
  if (task_.joinable()) task_.join();
}

base::Error IdleLoop::startHeartbeatWatcher() {
  auto w = heartbeat::NewWatcher(ctx_, client_);
  if (auto err = w->Watch()) return err;
  hbWatcher_ = std::move(w);
  return nullptr;
}

// Runs before anything is started, so an unreadable cluster state makes Start fail with nothing to
// undo. An unregistered node is no error: the daemon goes on without an announcement.
base::Error IdleLoop::syncNodeInfo() {
  auto state = cluster::LoadState(ctx_, *client_);
  if (!state) return state.error();
  auto node = state->Nodes.find(client_->GetNodeId());
  if (node == state->Nodes.end()) {
    log_.Debug("not updating node info since it is not registered in the cluster");
    return nullptr;
  }
  proto::OutboxMessage msg;
  // The message names just the capabilities that both this daemon and the stored cluster state
  // have.
  msg.Capabilities = proto::SupportedCapabilities().Intersection(state->Capabilities);
  msg.Type = std::string(proto::kNodeSetAnnotations);
  msg.Data.NodeSetAnnotations = proto::NodeSetAnnotations{.NodeId = client_->GetNodeId()};
  auto& payload = *msg.Data.NodeSetAnnotations;
  // Fills the payload from the stored annotations and returns false when there is nothing to
  // change, in which case no message is written.
  if (!annotations::UpdateRuntime(payload, &node->second.Annotations, state->Capabilities)) {
    return nullptr;
  }
  log_.WithField("orig_annotations", MapText(node->second.Annotations))
      .WithField("new_annotations", MapText(payload.Annotations))
      .WithField("guard_annotations", MapText(payload.Guard))
      .Info("update node annotations");
  auto key = mailbox::PutOutbox(ctx_, *client_, msg);
  return key ? nullptr : key.error();
}

// Returns true when the event must be ignored. A mount that is missing or does not answer gives a
// warning and not an error, so it does not end the instance.
bool IdleLoop::skipHeartbeatAppearance(const std::string& clientId) {
  auto mount = storage::FindMountPoint(client_->Config().ClusterId(), seams_.Mounts);
  if (!mount) {
    log_.WithError(mount.error())
        .Warn("ignore heartbeat event since the storage mount point is not available");
    return true;
  }
  auto id = storage::GetClientId(*mount);
  if (!id) {
    log_.WithError(id.error())
        .WithField("mount_point", *mount)
        .Warn("ignore heartbeat event since the storage mount point is not functional");
    return true;
  }
  // The mount's id is a number and the event's is text, so they are compared as text: 7 matches
  // "7" but not "8".
  if (std::to_string(*id) == clientId) return false;
  log_.WithField("event_client_id", clientId)
      .WithField("mount_point", *mount)
      .WithField("mount_point_client_id", *id)
      .Warn(
          "ignore heartbeat event since the storage mount point client id differs from the "
          "one in the event");
  return true;
}

base::Error IdleLoop::executePostUpgradeActions() {
  log_.Info("execute post-upgrade actions");
  // The flag stays on failure, so the next Ok event tries again.
  if (auto err = upgrade::v1::ExecutePostUpgradeActions(ctx_, *client_, seams_.Upgrade)) {
    return err;
  }
  const auto& path = seams_.LocalConfigPath;
  auto exists = pathExists(path);
  if (!exists) {
    log_.WithError(exists.error())
        .WithField("path", path)
        .Error("failed to stat local config file");
    return exists.error();
  }
  // An existing configuration is left as it is; otherwise a default one is saved that carries this
  // cluster's id.
  if (!*exists) {
    auto conf = localconf::New();
    conf.Backend.SetClusterId(client_->Config().ClusterId());
    if (auto err = localconf::Save(conf, path)) return err;
  }
  // Clearing the flag comes last, so a failure in any step above leaves it set. The steps may
  // therefore run more than once.
  return upgrade::v1::ClearPostUpgradeActionsFlag(seams_.Upgrade);
}

// The store is written before the marker. If the store write fails there is no marker and a later
// Ok event tries again; with the order reversed, the boot would count as announced without being
// recorded.
base::Error IdleLoop::updateBootTimestamp(const std::string& clientId) {
  auto exists = seams_.BootMarker->Exists();
  if (!exists) return exists.error();
  if (*exists) return nullptr;  // this boot was announced already
  if (auto err = boot::PutTimestamp(ctx_, *client_, clientId, clock_)) return err;
  return seams_.BootMarker->Update();
}

// A set syncerCancel_ means that the task is running, so repeated Ok events do not start a second
// one.
void IdleLoop::startResourceSyncer() {
  if (syncerCancel_) return;
  log_.Debug("start periodic resource syncer");
  // The child context lets a lost heartbeat end the syncer alone, while cancelling ctx_ ends it
  // together with the loop.
  auto [ctx, cancel] = base::WithCancel(ctx_);
  syncerCancel_ = cancel;
  syncerTask_ = std::jthread([this, ctx] { syncerLifetime(ctx); });
}

void IdleLoop::stopResourceSyncer() {
  if (!syncerCancel_) return;
  // The cancel must come before the join, because the task leaves its loop only when its context
  // ends.
  syncerCancel_();
  syncerCancel_ = nullptr;
  syncerTask_.join();
  log_.Debug("stop periodic resource syncer");
}

// Body of the syncer task. It keeps one rule between events: syncer is set exactly when current is
// not 0, which is why the branches below may use it without a null check.
void IdleLoop::syncerLifetime(base::Context ctx) {
  // Subscribe before reading, so that a change between the two is not lost.
  const auto sub = confMon_.Subscribe({globalconf::RESOURCE_SYNC_PERIOD});
  // A second handle, because changes is emptied once the monitor closes the channel, while
  // Unsubscribe still needs the original.
  auto changes = sub;
  uint64_t current = confMon_.Value(globalconf::RESOURCE_SYNC_PERIOD).Uint();
  std::unique_ptr<IdleLoopSyncer> syncer;
  auto seconds = [](uint64_t s) { return base::Duration(std::chrono::seconds(s)); };
  if (current != 0) syncer = seams_.NewSyncer(ctx, client_, seconds(current));
  bool running = true;
  while (running) {
    base::Select()
        .Done(ctx, [&] { running = false; })
        .Recv(changes,
              [&](std::optional<globalconf::Event> ev) {
                if (!ev) {
                  changes = {};  // the monitor ended: no more changes
                  return;
                }
                auto it = ev->find(globalconf::RESOURCE_SYNC_PERIOD);
                if (it == ev->end()) return;
                uint64_t next = it->second.Uint();
                // The value read after subscribing may already be this change's.
                if (next == current) return;
                // For the periods 0, 30, 45, 0 this makes a syncer at 30 seconds, changes it to 45
                // and then stops and drops it.
                if (current == 0 && next != 0) {
                  syncer = seams_.NewSyncer(ctx, client_, seconds(next));
                } else if (current != 0 && next == 0) {
                  syncer->Stop();
                  syncer.reset();
                } else if (current != 0) {
                  syncer->SetPeriod(seconds(next));
                }
                current = next;
              })
        .Wait();
  }
  confMon_.Unsubscribe(sub);
  if (syncer) syncer->Stop();
}

// Any status other than Ok stops the syncer, whichever client it came from; the client id is
// checked for Ok events only. The syncer starts last, so a running syncer implies that the boot
// record is in place.
base::Error IdleLoop::onHeartbeat(const heartbeat::Event& ev) {
  log_.WithField("heartbeat_status", std::string(heartbeat::Text(ev.Status)))
      .Info("local node heartbeat status changed");
  if (ev.Status != heartbeat::Ok) {
    stopResourceSyncer();
    return nullptr;
  }
  if (skipHeartbeatAppearance(ev.ClientId)) return nullptr;
  if (upgrade::v1::HasPostUpgradeActions(seams_.Upgrade)) {
    if (auto err = executePostUpgradeActions()) return err;
  }
  if (auto err = updateBootTimestamp(ev.ClientId)) return err;
  startResourceSyncer();
  return nullptr;
}

// The channel holds one error and run() reports at most one, so the send does not need a waiting
// reader.
void IdleLoop::reportError(const base::Error& err) { errorch_.Send(ctx_, err); }

// Runs on the event task. The syncer task must be joined before confMon_ stops, since it
// unsubscribes there on its way out. The guards then stop in the reverse of their start order.
void IdleLoop::stopSequence() {
  cancel_();
  stopResourceSyncer();
  confMon_.Stop();
  agentLoop_->Stop();
  activeLoop_->Stop();
  hbWatcher_->Close();
  hbWatcher_.reset();
  log_.Debug("stop");
}

void IdleLoop::run() {
  log_.Debug("start");
  base::Error err;
  bool done = false;
  auto onGuard = [&](std::optional<base::Error> e) {
    // A guard's channel only closes when it has ended; take that as its failure.
    err = e ? *e : base::New("loop guard ended");
    done = true;
  };
  while (!done) {
    base::Select()
        .Done(ctx_, [&] { done = true; })
        .Recv(agentLoop_->Error(), onGuard)
        .Recv(activeLoop_->Error(), onGuard)
        .Recv(hbWatcher_->Chan(),
              [&](std::optional<heartbeat::EventRef> ev) {
                // The end is assumed first and taken back below only if the event was handled
                // without an error.
                done = true;
                if (!ev || !*ev) {
                  err = base::New("error in heartbeat watcher");
                  return;
                }
                err = onHeartbeat(**ev);
                done = err != nullptr;
              })
        .Wait();
  }
  // Reported before the teardown, because stopSequence cancels the very context that the send
  // uses.
  if (err) reportError(err);
  stopSequence();
}

// Seams is copied, so the defaults an instance fills in do not flow back into the builder, while
// shared pieces set here serve every instance.
std::unique_ptr<loop::Loop> IdleLoopBuilder::Build() {
  return std::make_unique<IdleLoop>(Client, ConfigMonitor ? *ConfigMonitor : GlobalConfigMonitor(),
                                    *Clock, *Scripts, Seams);
}

}  // namespace korvel::monitor
