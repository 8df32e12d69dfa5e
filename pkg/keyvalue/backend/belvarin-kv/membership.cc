/*
 * Turns status keys into membership events and, in masterChangeDelay, holds back the news of
 * leadership arriving on the local node. Data flows from the key watcher through getMdsStatus into
 * memberWatcher's map, from there to the delay's onEvent, and after adjustEvent to the
 * subscribers. cache_ keeps the true membership, so changes are judged against the real state and
 * the view for subscribers is derived on the way out. Both watching stages run a task of their
 * own, and stopping one means cancelling its context first and joining afterwards, because the
 * task may be blocked in a send.
 */
#include "pkg/keyvalue/backend/belvarin-kv/membership.h"

#include <re2/re2.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "pkg/base/json_text.h"
#include "pkg/base/select.h"
#include "pkg/instrumentation/metrics.h"
#include "pkg/keyvalue/config/json_member.h"
#include "pkg/logging/component.h"
#include "pkg/loop/backoff_timer.h"

namespace korvel::keyvalue::belvarin_kv {

namespace {

const RE2& statusKeyPattern() {
  // Allocated once and never freed, so no destructor at exit can take it from a thread still
  // matching keys. Both name segments are alphanumeric: "c1/mds/x9" matches, "a-b/mds/1" does not.
  static const RE2* const re = new RE2("^_/cluster/(master|[[:alnum:]]+/mds/[[:alnum:]]+)$");
  return *re;
}
// Makes the pattern compile during static initialisation instead of at the first key.
const bool kPatternCompiled = statusKeyPattern().ok();

base::Result<mdsStatus> decodeStatus(std::string_view value) {
  // With exceptions switched off, malformed text gives a discarded value instead of a throw.
  auto j = nlohmann::json::parse(value, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return base::Unexpected(base::Errorf("invalid metadata-server status {:?}", std::string(value)));
  }
  mdsStatus s;
  if (const auto* id = config::Member(j, "id")) {
    // The JSON library holds -1 as a signed number, and 7.0 or anything above 18446744073709551615
    // as floating point. get would convert these silently to a wrong id, so they are refused. A
    // missing field keeps its default.
    if (!id->is_number_unsigned()) {
      return base::Unexpected(base::Errorf("metadata-server status: \"id\" is not an unsigned integer: {}",
                                           id->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
    }
    s.Id = id->get<uint64_t>();
  }
  for (auto [name, field] : {std::pair{"host_id", &s.HostId}, std::pair{"ipaddr", &s.Address}}) {
    if (const auto* v = config::Member(j, name)) {
      if (!v->is_string()) {
        return base::Unexpected(base::Errorf("metadata-server status: {:?} is not a text", name));
      }
      *field = v->get<std::string>();
    }
  }
  return s;
}

std::string memberText(const std::optional<Member>& m) {
  if (!m) return "<none>";
  std::string eps;
  for (const auto& e : m->Endpoints) eps += (eps.empty() ? "" : ",") + e;
  return fmt::format("{{node {} endpoints [{}] {}}}", m->NodeId, eps, Text(m->Status));
}

std::string statusText(const keyvalue::ClusterStatus& s) {
  return fmt::format("{{LeaderId:{} EpochGeneration:{}}}", s.LeaderId, s.EpochGeneration);
}

}  // namespace

std::optional<mdsStatus> getMdsStatus(std::string_view key, std::string_view value) {
  (void)kPatternCompiled;
  std::string group;
  if (!RE2::FullMatch(re2::StringPiece(key.data(), key.size()), statusKeyPattern(), &group)) {
    return std::nullopt;
  }
  auto s = decodeStatus(value);
  if (!s) {
    logging::Entry().Error(s.error().Text());
    return std::nullopt;
  }
  // The group is either "master" or text containing "/mds/", so the comparison cannot mistake a
  // server's key for the master key.
  s->master = group == "master";
  return *s;
}

std::string marshal(const mdsStatus& s) {
  return fmt::format("{{\"id\":{},\"host_id\":{},\"ipaddr\":{}}}", s.Id, base::JSONString(s.HostId),
                     base::JSONString(s.Address));
}

base::Result<keyvalue::ClusterStatus> membership::ClusterStatus(const base::Context& ctx) {
  auto r = kv_->Get(ctx, kMasterKey);
  instrumentation::IncKVRequests("get", r ? base::Error() : r.error());
  if (!r) return base::Unexpected(r.error());
  for (const auto& kv : r->Kvs) {
    if (auto s = getMdsStatus(kv.Key, kv.Value)) {
      // The generation is that of the master key's record, not of the server's own key. An absent
      // or undecodable record falls through to an empty leader with generation 0.
      return keyvalue::ClusterStatus{s->HostId, kv.Generation};
    }
  }
  return keyvalue::ClusterStatus{};
}

std::unique_ptr<MemberWatcher> membership::NewMemberWatcher(const base::Context& ctx) {
  return std::make_unique<memberWatcher>(kv_->NewWatcher(ctx), ctx);
}

memberWatcher::memberWatcher(std::unique_ptr<keyvalue::Watcher> w, const base::Context& ctx)
    : w_(std::move(w)), log_(logging::NewComponentWithInitMsg("member_watcher", this, ctx)) {
  // Derived from the background context, not from ctx, so only Close ends the sends and the final
  // wait that use done_.
  auto [d, cancel] = base::WithCancel(base::Background());
  done_ = d;
  close_ = cancel;
}

base::Error memberWatcher::Watch() {
  auto r = w_->GetAndWatch(kClusterPrefix, {WithPrefix()});
  instrumentation::IncKVRequests("get", r ? base::Error() : r.error());
  if (!r) return r.error();
  instrumentation::IncKVRequests("watch", nullptr);
  log_.Debug("start");
  // Started only once the read and the watch have succeeded, so a failed Watch leaves no task to
  // join. The first membership is built in the task because the unbuffered send waits for a
  // reader.
  task_ = std::jthread([this, kvs = std::move(r->Result.Kvs), ch = r->Events]() mutable {
    run(std::move(kvs), ch);
  });
  return nullptr;
}

// Applies one written status key to the map and keeps at most one leader in it. A master record
// raises the epoch even if it names the same server, demotes the old leader and promotes the named
// one: with 1 leading at epoch 1, a record naming 3 gives epoch 2, 1 follower, 3 leader.
void memberWatcher::processKey(const std::string& key, const std::string& value) {
  auto s = getMdsStatus(key, value);
  if (!s) return;
  MemberStatus st = MemberStatusFollower;
  if (s->master) {
    ++epoch_;
    for (auto& [id, m] : members_) {
      if (m.Status == MemberStatusLeader && id != s->Id) {
        m.Status = MemberStatusFollower;
        break;
      }
    }
    st = MemberStatusLeader;
  } else if (auto it = members_.find(s->Id);
             it != members_.end() && it->second.Status == MemberStatusLeader) {
    // A server's own key says nothing about leadership, so the current leader keeps its role when
    // that key is rewritten. This also makes the result independent of whether the master key or
    // the server key is processed first.
    st = MemberStatusLeader;
  }
  members_[s->Id] = s->toMember(st);
}

bool memberWatcher::send() {
  MemberEvent e;
  // An empty map is sent as a default event without the epoch, while epoch_ itself is kept and
  // goes on counting if servers return. The result is false once the watcher is being closed.
  if (!members_.empty()) {
    e.Epoch = epoch_;
    for (const auto& [id, m] : members_) e.Members.push_back(m.Clone());
  }
  return eventch_.Send(done_, std::move(e));
}

void memberWatcher::run(std::vector<KeyValue> initial, base::Chan<KeyWatchEvent> events) {
  for (const auto& kv : initial) processKey(kv.Key, kv.Value);
  bool stop = !send();
  while (!stop) {
    std::optional<KeyWatchEvent> ev;
    base::Select()
        .Recv(events, [&](std::optional<KeyWatchEvent> e) { ev = std::move(e); })
        .Done(done_, [&] { stop = true; })
        .Wait();
    // A closed event channel leaves ev empty and ends the task without an error for the reader.
    if (stop || !ev) break;
    if (ev->Type == WatchError) {
      // Nothing follows a WatchError; the task only waits for Close from here on.
      if (errorch_.Send(done_, ev->Error)) done_.Done().Recv();
      break;
    }
    const KeyValue& kv = *ev->KV;
    log_.WithField("event", std::string(Text(ev->Type)))
        .WithField("key", kv.Key)
        .WithField("value", kv.Value)
        .Debug("key event");
    if (ev->Type == KeyPut) {
      processKey(kv.Key, kv.Value);
    } else if (auto s = getMdsStatus(kv.Key, kv.Value)) {
      // The server is found through the value carried by the deletion or expiry event. When the
      // master key goes, the server it names is removed altogether, not merely demoted.
      members_.erase(s->Id);
    }
    // A membership is sent after every key event, even one whose key was ignored, so readers can
    // see the same membership twice.
    stop = !send();
  }
  w_->Close();
  log_.Debug("stop");
}

void memberWatcher::Close() {
  // Cancelling first releases a task blocked in a send or waiting after an error; joining first
  // could wait forever. A second call finds nothing to join.
  close_();
  if (task_.joinable()) task_.join();
}

// A subscriber of the delay: its deliveries give up once it closed or the delay stopped.
class masterChangeDelay::subscriber : public keyvalue::MemberWatcher {
 public:
  explicit subscriber(masterChangeDelay* m) : m_(m) {
    // A child of the delay's context, so a pending delivery gives up when either this subscriber
    // or the whole delay ends.
    auto [c, cancel] = base::WithCancel(m->ctx_);
    ctx_ = c;
    closed_ = cancel;
  }
  ~subscriber() override { Close(); }
  base::Error Watch() override {
    m_->subscribe(this);
    subscribed_ = true;
    return nullptr;
  }
  base::Chan<MemberEvent> Chan() override { return eventch_; }
  base::Chan<base::Error> Error() override { return errorch_; }
  void Close() override {
    closed_();  // before the lock: a delivery pending to this subscriber gives up
    // Taking the list lock waits for a delivery round in progress, so afterwards no round can
    // still use this raw pointer. A subscribed watcher must therefore be closed before the delay
    // is destroyed.
    if (subscribed_) m_->unsubscribe(this);
    subscribed_ = false;
  }

  masterChangeDelay* const m_;
  const base::Chan<base::Error> errorch_{1};
  const base::Chan<MemberEvent> eventch_{1};
  base::Context ctx_;
  base::CancelFunc closed_;
  bool subscribed_ = false;  // the owner's
};

masterChangeDelay::masterChangeDelay(std::unique_ptr<keyvalue::Membership> m, std::string nodeId,
                                     base::Duration gracePeriod, base::Clock& clock)
    : m_(std::move(m)),
      nodeId_(std::move(nodeId)),
      gracePeriod_(gracePeriod),
      clock_(clock),
      log_(logging::NewComponent("master_change_delay", this)) {
  // Gives stop, and so the destructor, something valid to cancel even if start is never called.
  auto [c, cancel] = base::WithCancel(base::Background());
  ctx_ = c;
  cancel_ = cancel;
}

// Opens the inner watcher and blocks until it delivers a first membership, fails, or ctx is
// cancelled. The cache is thus filled before the task runs, and a failure leaves neither a watcher
// nor a task behind.
base::Error masterChangeDelay::start(const base::Context& ctx) {
  logging::ComponentInitMsg(log_, ctx);
  auto [c, cancel] = base::WithCancel(logging::NewChildContext(ctx, log_));
  ctx_ = c;
  cancel_ = cancel;
  w_ = m_->NewMemberWatcher(ctx);
  if (base::Error e = w_->Watch()) {
    w_->Close();
    w_.reset();
    return e;
  }
  std::optional<MemberEvent> first;
  base::Error err;
  base::Select()
      .Recv(w_->Chan(), [&](std::optional<MemberEvent> e) { first = std::move(e); })
      .Recv(w_->Error(), [&](std::optional<base::Error> e) { err = e ? *e : base::New("member watcher ended"); })
      .Done(ctx_, [&] { err = ctx_.Err(); })
      .Wait();
  if (!first && !err) err = base::New("member watcher ended");
  if (err) {
    w_->Close();
    w_.reset();
    return err;
  }
  {
    std::lock_guard<std::mutex> l(mu_);
    // Stored directly, without onEvent, so a local node that already leads at the start gets no
    // grace period.
    cache_ = first->Clone();
  }
  notifySubscribers(*first);
  log_.Debug("start");
  task_ = std::jthread([this] { run(); });
  return nullptr;
}

void masterChangeDelay::stop() {
  cancel_();
  if (task_.joinable()) task_.join();
}

void masterChangeDelay::run() {
  loop::BackoffTimer backoff(clock_);
  bool reopened = false;
  for (bool end = false; !end;) {
    base::Chan<base::Time> timer;
    {
      // Fetched anew on each pass, because handling an event may have started, replaced or removed
      // the timer.
      std::lock_guard<std::mutex> l(mu_);
      if (masterTimer_) timer = masterTimer_->C();
    }
    base::Select()
        .Done(ctx_, [&] { end = true; })
        .Recv(w_->Error(), [&](std::optional<base::Error> e) {
          base::Error err = e ? *e : base::New("member watcher ended");
          {
            std::lock_guard<std::mutex> l(watchersLock_);
            for (auto* s : watchers_) {
              // A send that failed because the subscriber closed is passed over; one that failed
              // because the delay itself ended breaks off the round.
              if (!s->errorch_.Send(s->ctx_, err) && ctx_.Err()) break;
            }
          }
          w_->Close();
          w_.reset();
          for (;;) {
            backoff.Start(ctx_);
            // Every attempt, including the first, waits for a back-off step, and cancelling during
            // the wait ends the task with w_ empty.
            if (!backoff.Wait(ctx_.Done())) {
              end = true;
              return;
            }
            w_ = m_->NewMemberWatcher(ctx_);
            if (base::Error we = w_->Watch()) {
              log_.WithError(we).Warn("failed to reopen member watcher");
              w_->Close();
              w_.reset();
              continue;
            }
            reopened = true;
            return;
          }
        })
        .Recv(timer, [&](std::optional<base::Time>) {
          MemberEvent c;
          {
            std::lock_guard<std::mutex> l(mu_);
            log_.WithField("master", memberText(cache_.GetLeader())).Warn("end grace period");
            // The timer is cleared before subscribers are told, and the event is a copy of the
            // unadjusted cache, so they now see the real leader and epoch.
            masterTimer_.reset();
            reportedMaster_.reset();
            c = cache_.Clone();
          }
          notifySubscribers(c);
        })
        .Recv(w_->Chan(), [&](std::optional<MemberEvent> e) {
          if (!e) return;
          if (reopened) {
            // The back-off is reset by the first event, not by a successful reopening, so a
            // watcher that opens and fails at once keeps meeting growing delays.
            backoff.Reset();
            reopened = false;
          }
          onEvent(std::move(*e));
        })
        .Wait();
  }
  if (w_) w_->Close();
  log_.Debug("stop");
}

void masterChangeDelay::startGrace(std::optional<Member> reportedMaster, const std::string& actual,
                                   std::string_view msg) {
  keyvalue::ClusterStatus reported;
  {
    std::lock_guard<std::mutex> l(mu_);
    reportedMaster_ = std::move(reportedMaster);
    // A new change of master during a grace period starts the full period again instead of
    // finishing the old one.
    if (masterTimer_) masterTimer_->Stop();
    masterTimer_ = clock_.NewTimer(gracePeriod_);
    reported = getReportedClusterStatus();
  }
  log_.WithField("reported_cluster_status", statusText(reported))
      .WithField("actual_master_node_id", actual)
      .WithField("grace_period", gracePeriod_)
      .Warn(msg);
}

void masterChangeDelay::onEvent(MemberEvent e) {
  MemberEventDiff diff;
  {
    std::lock_guard<std::mutex> l(mu_);
    // The comparison must precede the overwriting of cache_, and it uses true states: against an
    // adjusted event, the hidden change of leader would show up again with each later event.
    diff = e.Diff(cache_);
    cache_ = e.Clone();
  }
  auto [oldL, newL, changed] = diff.LeaderChange();
  bool sameNode = oldL && newL && oldL->NodeId == newL->NodeId;
  if (changed && !sameNode) {
    if (newL && newL->NodeId == nodeId_) {
      // Leadership came from elsewhere to this node. Returning here keeps the event from
      // subscribers, who hear nothing until another change or the end of the timer.
      startGrace(oldL, newL->NodeId, "start grace period");
      return;
    }
    if (oldL && oldL->NodeId == nodeId_) {
      // Leadership left this node, so there is nothing more to hide. With the timer gone,
      // adjustEvent leaves this event alone and the new leader is published at once.
      std::lock_guard<std::mutex> l(mu_);
      if (masterTimer_) {
        masterTimer_->Stop();
        masterTimer_.reset();
        reportedMaster_.reset();
        log_.Warn("prematurely terminate grace period, since local node ceased to be master");
      }
    }
  }
  if (changed && sameNode && newL->NodeId == nodeId_) {
    // The master record was rewritten while this node leads. There is no previous leader to show,
    // so this event does go out, with followers only.
    startGrace(std::nullopt, newL->NodeId, "start grace period, new master on the same node");
  }
  adjustEvent(e);
  notifySubscribers(e);
}

// Rewrites an outgoing copy into the view from before the change and does nothing outside a grace
// period. With server 1 as reported master, "epoch 2, 1 follower, 2 leader" becomes "epoch 1, 1
// leader, 2 follower". If the previous leader is no longer listed, no leader is shown.
void masterChangeDelay::adjustEvent(MemberEvent& e) {
  std::lock_guard<std::mutex> l(mu_);
  if (!masterTimer_) return;
  log_.Debug("start adjusting members statuses during grace period");
  for (auto& m : e.Members) {
    MemberStatus before = m.Status;
    if (m.Status == MemberStatusLeader) {
      m.Status = MemberStatusFollower;
    } else if (reportedMaster_ && m.IsIdentical(*reportedMaster_)) {
      m.Status = MemberStatusLeader;
    } else {
      continue;
    }
    log_.WithField("old_status", std::string(Text(before)))
        .WithField("new_status", std::string(Text(m.Status)))
        .WithField("member", memberText(m))
        .Debug("replace member status");
  }
  // The write of the master key that began the grace period raised the epoch by one; this takes it
  // back.
  e.Epoch -= 1;
  log_.Debug("end adjusting member statuses during grace period");
}

void masterChangeDelay::notifySubscribers(const MemberEvent& e) {
  std::lock_guard<std::mutex> l(watchersLock_);
  for (auto* s : watchers_) {
    // A full slot holds up the subscribers behind it until its owner reads or closes. A closed
    // subscriber is skipped, and the end of the delay stops the round.
    if (!s->eventch_.Send(s->ctx_, e.Clone()) && ctx_.Err()) return;
  }
}

keyvalue::ClusterStatus masterChangeDelay::getReportedClusterStatus() const {
  if (!reportedMaster_) return {};
  return {reportedMaster_->NodeId, reportedEpochGen_};
}

base::Result<keyvalue::ClusterStatus> masterChangeDelay::ClusterStatus(const base::Context& ctx) {
  // The store is read even during a grace period, so a failed read is still reported. mu_ is taken
  // only afterwards and is not held over the request.
  auto st = m_->ClusterStatus(ctx);
  if (!st) return st;
  std::string actual;
  keyvalue::ClusterStatus reported;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!masterTimer_) {
      // Remembered as the generation to report with the previous leader later. If no status was
      // read before the grace period, it is still 0.
      reportedEpochGen_ = st->EpochGeneration;
      return st;
    }
    if (auto leader = cache_.GetLeader()) actual = leader->NodeId;
    reported = getReportedClusterStatus();
  }
  log_.WithField("reported_cluster_status", statusText(reported))
      .WithField("actual_master_node_id", actual)
      .Warn("replace master id in ClusterStatus() during grace period");
  return reported;
}

std::unique_ptr<MemberWatcher> masterChangeDelay::NewMemberWatcher(const base::Context&) {
  // The caller's context is ignored: the subscriber lives until its Close or the end of the delay.
  return std::make_unique<subscriber>(this);
}

void masterChangeDelay::subscribe(subscriber* s) {
  // Held from the insertion to the first send, so no other event can reach the new subscriber
  // before its starting membership. Its slot is still empty, so that send finds room.
  std::lock_guard<std::mutex> l(watchersLock_);
  watchers_.push_back(s);
  MemberEvent first;
  {
    // Released again before adjustEvent, which locks mu_ itself; the mutex is not recursive.
    std::lock_guard<std::mutex> m(mu_);
    first = cache_.Clone();
  }
  adjustEvent(first);
  (void)s->eventch_.Send(s->ctx_, std::move(first));
}

void masterChangeDelay::unsubscribe(subscriber* s) {
  std::lock_guard<std::mutex> l(watchersLock_);
  watchers_.remove(s);
}

}  // namespace korvel::keyvalue::belvarin_kv
