/*
 * Follows a cluster and sends a newly built aggregated state when its leader, stored state or
 * heartbeats change. Watch starts a thread that first loads and sends a complete picture, then
 * starts three watchers and merges their events into master_, state_ and heartbeats_. An empty
 * value on the channel reports a failure, after which the thread ends; a cancelled context ends it
 * too.
 */
#include "pkg/korvel/commandline/stat/watcher.h"

#include "pkg/base/select.h"
#include "pkg/heartbeat/list.h"
#include "pkg/heartbeat/watcher.h"
#include "pkg/korvel/commandline/cluster/state_watcher.h"
#include "pkg/korvel/kvclient/cluster/state.h"
#include "pkg/logging/component.h"

namespace korvel::stat {

Watcher::Watcher(const base::Context& ctx, std::shared_ptr<keyvalue::Interface> client,
                 base::Chan<StateValue> out, std::function<void()> queued)
    : client_(std::move(client)),
      out_(std::move(out)),
      queued_(std::move(queued)),
      log_(logging::NewComponentWithInitMsg("stat_watcher", this, ctx)) {
  std::tie(ctx_, cancel_) = base::WithCancel(logging::NewChildContext(ctx, log_));
}

Watcher::~Watcher() { Close(); }

base::Chan<StateValue> Watcher::Watch() {
  if (task_.joinable()) log_.Panic("already started");
  task_ = std::jthread([this] { run(); });
  return out_;
}

void Watcher::Close() {
  // Cancelling comes first: the thread may be waiting in Select or Send, and joining it without
  // that could block forever. A second call, such as the destructor's after an explicit Close,
  // finds nothing to join.
  cancel_();
  if (task_.joinable()) task_.join();
}

bool Watcher::send(StateValue v) {
  if (!out_.Send(ctx_, std::move(v))) return false;
  // Runs on the watcher's own thread, so the callback must not call Close, which would make the
  // thread join itself.
  if (queued_) queued_();
  return true;
}

bool Watcher::sendState() {
  return send(makeAggregatedState(*client_, master_, state_, heartbeats_));
}

void Watcher::run() {
  follow();
  cancel_();
  // Closed last and on every way out of follow, so it marks that no more values will be sent.
  stopped_.Close();
}

void Watcher::follow() {
  auto listed = heartbeat::List(ctx_, *client_);
  if (!listed) {
    send(std::nullopt);
    return;
  }
  heartbeats_ = std::move(*listed);
  auto loaded = cluster::LoadState(ctx_, *client_);
  if (!loaded) {
    send(std::nullopt);
    return;
  }
  state_ = std::move(*loaded);
  // Unlike the two reads above, a failed leader read is not fatal: master_ keeps its value and a
  // later member event can set it.
  if (auto status = client_->ClusterStatus(ctx_)) master_ = status->LeaderId;
  if (!sendState()) return;

  // Declared in start order, so that they are destroyed (closed) in the reverse order.
  auto heartbeats = heartbeat::NewWatcher(ctx_, client_);
  if (heartbeats->WatchAll()) {
    send(std::nullopt);
    return;
  }
  // A key that went between the listing and the watcher's own read is not reported by the
  // watcher (it reports the nodes it finds): start again from what the watcher read.
  heartbeats_.clear();
  for (const auto& [node, entry] : heartbeats->GetCache()) heartbeats_[node] = entry.Status;
  auto states = cluster::NewStateWatcher(ctx_, client_);
  if (states->Watch()) {
    // The watchers already started are closed before the failure is sent, because the send may
    // wait for a reader.
    heartbeats->Close();
    send(std::nullopt);
    return;
  }
  auto members = client_->NewMemberWatcher(ctx_);
  if (members->Watch()) {
    states->Close();
    heartbeats->Close();
    send(std::nullopt);
    return;
  }

  // The handlers set `go` to false to end the loop, after the failure value where one is due.
  bool go = true;
  const auto fail = [&] {
    // Once the context is cancelled, a closed channel is part of an ordinary stop and gets no
    // failure value.
    if (!ctx_.Err()) send(std::nullopt);
    go = false;
  };
  while (go) {
    base::Select()
        .Done(ctx_, [&] { go = false; })
        .Recv(members->Chan(),
              [&](std::optional<keyvalue::MemberEvent> ev) {
                if (!ev) return fail();
                for (const auto& m : ev->Members) {
                  // Sends for a leader with a new id only; other member changes do not alter the
                  // aggregate.
                  if (m.Status != keyvalue::MemberStatusLeader || m.NodeId == master_) continue;
                  master_ = m.NodeId;
                  if (!sendState()) go = false;
                  if (!go) return;
                }
              })
        .Recv(members->Error(),
              [&](std::optional<base::Error> err) {
                if (err) log_.WithError(*err).Error("metadata server member watcher failed");
                fail();
              })
        .Recv(states->Chan(),
              [&](std::optional<cluster::StateRef> s) {
                if (!s || !*s) return fail();
                state_ = std::move(**s);
                if (!sendState()) go = false;
              })
        .Recv(heartbeats->Chan(),
              [&](std::optional<heartbeat::EventRef> ev) {
                if (!ev || !*ev) return fail();
                // Adds the node or overwrites its last status; entries are not removed here.
                heartbeats_[(*ev)->NodeId] = (*ev)->Status;
                if (!sendState()) go = false;
              })
        .Wait();
  }
  // After a failure the context is still live, so it is cancelled here, before the watchers are
  // closed.
  cancel_();
  members->Close();
}

}  // namespace korvel::stat
