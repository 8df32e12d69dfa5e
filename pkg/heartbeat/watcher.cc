/*
 * Follows heartbeat keys in the key-value store and turns their changes into liveness events.
 * Watch and WatchAll pick a locator and call start, which reads the present keys, loads the
 * cluster state and hands over to a task running run. That task passes each store event through
 * processEvent, which updates the cache under mu_, then sends the resulting events and counts
 * them. However run ends, it goes through stop, which releases the resources and wakes those
 * waiting in Close.
 */
#include "pkg/heartbeat/watcher.h"

#include "pkg/keyvalue/options.h"
#include "pkg/logging/component.h"

namespace korvel::heartbeat {

Watcher::Watcher(const base::Context& ctx, std::shared_ptr<keyvalue::Interface> client)
    : client_(std::move(client)),
      state_(std::make_unique<State>(client_)),
      log_(logging::NewComponentWithInitMsg("heartbeat_watcher", this, ctx)) {
  // The task's sends and receives use this derived context, so cancel_ unblocks them without
  // touching the caller's context.
  std::tie(ctx_, cancel_) = base::WithCancel(logging::NewChildContext(ctx, log_));
}

Watcher::~Watcher() {
  // Cancel comes before join; a task blocked on a send or receive would otherwise keep the
  // destructor waiting.
  cancel_();
  if (task_.joinable()) task_.join();
}

std::shared_ptr<Watcher> NewWatcher(const base::Context& ctx,
                                    std::shared_ptr<keyvalue::Interface> client) {
  return std::make_shared<Watcher>(ctx, std::move(client));
}

const logging::Entry& PackageLogger() {
  // Its address serves as the instance argument of the logger, so it must outlive the call; both
  // statics are made on first use.
  static const int instance = 0;
  static const logging::Entry e = logging::NewComponent("heartbeat", &instance);
  return e;
}

Watcher& Watcher::Instrument() { return InstrumentForTest(instrumentation::Default()); }

Watcher& Watcher::InstrumentForTest(instrumentation::Metrics& metrics) {
  instrument_ = true;
  metrics_ = &metrics;
  return *this;
}

Watcher& Watcher::WithoutInitialEvents() {
  noInitialEvents_ = true;
  return *this;
}

Watcher& Watcher::WithHeartbeatLocator(std::shared_ptr<const Locator> locator) {
  locator_ = std::move(locator);
  return *this;
}

base::Error Watcher::Watch() {
  // Checked before the client is touched: a stopped watcher has dropped it.
  if (keyWatcher_) log_.Panic("already started");
  const std::string own = client_->GetNodeId();
  // Fills in a locator only when WithHeartbeatLocator has set none.
  if (!locator_) locator_ = newNodeLocator(own);
  return start(true, own);
}

base::Error Watcher::WatchAll() {
  if (keyWatcher_) log_.Panic("already started");
  if (!locator_) locator_ = DefaultLocator();
  return start(false, "");
}

base::Error Watcher::start(bool ownNode, const std::string& ownNodeId) {
  auto initial = init();
  if (!initial) return initial.error();
  if (auto err = state_->Load(ctx_)) {
    // The caller abandons the watcher: stop the store watch now rather than leave it
    // feeding nobody.
    keyWatcher_->Close();
    return err;
  }
  log_.Debug("start");
  std::optional<std::string> ownNotFound;
  // Must be decided before the list is moved into the task below.
  if (ownNode && initial->empty()) ownNotFound = ownNodeId;
  task_ = std::jthread([this, ev = std::move(*initial), ownNotFound]() mutable {
    run(std::move(ev), std::move(ownNotFound));
  });
  return nullptr;
}

base::Result<std::vector<Event>> Watcher::init() {
  const std::string prefix = locator_->Prefix();
  log_ = log_.WithField("key", prefix);
  if (keyWatcher_) log_.Panic("already started");
  // A non-null keyWatcher_ also marks the watcher as started. It stays set if the read below
  // fails, so a later Watch or WatchAll panics instead of trying again.
  keyWatcher_ = client_->NewWatcher(ctx_);
  auto got = keyWatcher_->GetAndWatch(prefix, {keyvalue::WithPrefix()});
  if (!got) {
    log_.WithError(got.error())
        .Error("cannot get initial state due to an error in the key-value store client");
    return base::Unexpected(got.error());
  }
  keyEvents_ = got->Events;
  // The order decides the roles: a node's first well-formed key becomes the primary, and each
  // later one overwrites the secondary. With c1, c2, c3 in that order, c1 is primary, c3 is
  // secondary, and only c1 yields an event.
  got->Result.Sort();

  std::vector<Event> initial;
  for (const auto& kv : got->Result.Kvs) {
    auto ids = locator_->Parse(kv.Key, kv.Value);
    if (!ids) {
      log_.WithField("key", kv.Key).Warn("key has invalid format, ignoring it");
      continue;
    }
    std::lock_guard l(mu_);
    auto it = cache_.find(ids->NodeId);
    if (it == cache_.end()) {
      log_.WithFields({{"key", kv.Key}, {"node_id", ids->NodeId}})
          .Debug("found primary heartbeat key");
      cache_.emplace(ids->NodeId, CacheEntry(kv.Key, Ok, ids->ClientId, kv.Generation));
      initial.push_back(Event{Ok, ids->NodeId, ids->ClientId, kv.Generation});
    } else {
      log_.WithFields({{"key", kv.Key}, {"node_id", ids->NodeId}})
          .Debug("found secondary heartbeat key");
      it->second.Secondary = std::make_unique<CacheEntry>(kv.Key, Ok, ids->ClientId, kv.Generation);
    }
  }
  return initial;
}

bool Watcher::send(EventRef ev) { return events_.Send(ctx_, std::move(ev)); }

// Every return goes through stop, because Close waits for stopped_ and would block forever after a
// bare return.
void Watcher::run(std::vector<Event> initial, std::optional<std::string> ownNotFound) {
  if (ownNotFound) {
    log_.Info("local node heartbeat is not found");
    if (!send(Event{NotFound, *ownNotFound, "", 0})) return stop();
  }
  for (auto& ev : initial) {
    if (!noInitialEvents_ && !send(ev)) return stop();
    instrument(ev);
  }
  for (;;) {
    auto kev = keyEvents_.Recv(ctx_);
    if (!kev) {
      // Tells a cancelled watcher, which ends without a failure mark, from a channel that was
      // closed under it.
      if (ctx_.Err()) return stop();
      // The backend closed its channel without a WatchError: the watch is over all the same.
      send(std::nullopt);
      return stop();
    }
    if (kev->Type == keyvalue::WatchError) {
      if (kev->Error == base::Canceled || kev->Error == base::DeadlineExceeded) {
        log_.Debug("exiting since key watcher is cancelled");
      } else {
        send(std::nullopt);  // the backend has logged the error
      }
      return stop();
    }
    // The events are collected first and sent after processEvent has released mu_. A send blocks
    // until the consumer takes the event, and the consumer may be calling GetCache at that moment.
    for (auto& ev : processEvent(*kev)) {
      if (!send(ev)) return stop();
      instrument(ev);
    }
  }
}

void Watcher::instrument(const Event& ev) {
  if (!instrument_) return;
  std::string hostname;
  // The host name is copied inside the callback, as the node is only protected by the state's read
  // lock there. If the node is not found, the label stays empty.
  state_->ReadNode(ctx_, ev.NodeId,
                   [&](const globalstate::Node& n) { hostname = n.Annotations.GetHostname(); });
  switch (ev.Status) {
    case NotFound:
      metrics_->SetNodeOffline(ev.NodeId, hostname);
      break;
    case Ok:
      metrics_->SetNodeOnline(ev.NodeId, hostname);
      break;
    case Lost:
      metrics_->IncHeartbeatExpirations(ev.NodeId, hostname);
      break;
  }
}

std::vector<Event> Watcher::processEvent(const keyvalue::KeyWatchEvent& ev) {
  std::vector<Event> out;
  if (!ev.KV) return out;
  const keyvalue::KeyValue& kv = *ev.KV;
  auto ids = locator_->Parse(kv.Key, kv.Value);
  if (!ids) {
    log_.WithField("key", kv.Key).Warn("key has invalid format, ignoring it");
    return out;
  }
  // Held for the whole change, since processPut and processGone work on pointers into cache_ and
  // do not lock it themselves.
  std::lock_guard l(mu_);
  switch (ev.Type) {
    case keyvalue::KeyPut:
      processPut(*ids, kv, out);
      break;
    case keyvalue::KeyDeleted:
    case keyvalue::KeyExpired:
      processGone(*ids, kv, ev.Type == keyvalue::KeyExpired, out);
      break;
    default:
      break;
  }
  return out;
}

// Makes the key primary if the node has no Ok entry, otherwise keeps it as the secondary. For an
// unknown node a1, a put by c1 gives an Ok event; a put by c2 then becomes the secondary without
// an event, and a put by c3 replaces c2.
void Watcher::processPut(const KeyIds& ids, const keyvalue::KeyValue& kv, std::vector<Event>& out) {
  auto it = cache_.find(ids.NodeId);
  CacheEntry* e = it == cache_.end() ? nullptr : &it->second;
  const uint64_t g = kv.Generation;
  // Past this check e is non-null and Ok, so it can be dereferenced.
  if (!MatchNew(e)) {
    if (ids.ClientId == e->ClientId) return;  // a refresh of the primary
    if (e->Secondary) {
      log_.WithFields(
              {{"old_key", e->Secondary->Key}, {"new_key", kv.Key}, {"node_id", ids.NodeId}})
          .Debug("replacing secondary key");
    } else {
      log_.WithFields({{"key", kv.Key}, {"node_id", ids.NodeId}, {"generation", g}})
          .Debug("using key as a secondary key");
    }
    e->Secondary = std::make_unique<CacheEntry>(kv.Key, Ok, ids.ClientId, g);
    return;
  }
  log_.WithFields({{"key", kv.Key}, {"node_id", ids.NodeId}, {"generation", g}})
      .Info("using key as a heartbeat key");
  // Replaces the whole entry, so nothing of a Lost or reset predecessor remains.
  cache_.insert_or_assign(ids.NodeId, CacheEntry(kv.Key, Ok, ids.ClientId, g));
  out.push_back(Event{Ok, ids.NodeId, ids.ClientId, g});
}

void Watcher::processGone(const KeyIds& ids, const keyvalue::KeyValue& kv, bool expired,
                          std::vector<Event>& out) {
  const char* what = expired ? "expired" : "deleted";
  auto it = cache_.find(ids.NodeId);
  CacheEntry* e = it == cache_.end() ? nullptr : &it->second;
  // Compares the full key and requires Ok, so a second removal of a primary already marked Lost
  // does not report it again.
  if (MatchExisting(e, kv.Key)) {
    log_.WithFields({{"key", kv.Key}, {"event", what}, {"node_id", ids.NodeId}})
        .Info("heartbeat key event");
    if (e->Secondary) {
      log_.WithFields({{"primary_key", e->Key},
                       {"secondary_key", e->Secondary->Key},
                       {"event", what},
                       {"node_id", ids.NodeId}})
          .Debug("replacing primary key with secondary key on event");
      // Pushed before the entry is overwritten, while it still holds the old client. With primary
      // c1 and secondary c2, losing c1 yields Lost for c1 and then Ok for c2, even if c1 was
      // deleted rather than expired.
      out.push_back(Event{Lost, ids.NodeId, e->ClientId, e->LastSeenGeneration});
      // Moved to a local first, because the secondary is owned by the very entry it is about to
      // replace.
      CacheEntry next = std::move(*e->Secondary);
      *e = std::move(next);
      out.push_back(Event{e->Status, ids.NodeId, e->ClientId, e->LastSeenGeneration});
    } else if (!expired) {
      *e = CacheEntry();
      // The node keeps a blank entry in the cache; its NotFound status lets the next put become
      // primary.
      out.push_back(Event{NotFound, ids.NodeId, "", 0});
    } else {
      // An expired primary keeps its key and client id in the cache; only the status changes,
      // which is enough for MatchNew to accept the next put.
      e->Status = Lost;
      out.push_back(Event{Lost, ids.NodeId, e->ClientId, e->LastSeenGeneration});
    }
    return;
  }
  if (e != nullptr && e->Status == Ok && e->Secondary && e->Secondary->Key == kv.Key) {
    log_.WithFields({{"key", kv.Key}, {"event", what}, {"node_id", ids.NodeId}})
        .Debug("secondary key event");
    // No event is sent, as the primary still keeps the node Ok.
    e->Secondary.reset();
    return;
  }
  log_.WithFields({{"key", kv.Key}, {"event", what}, {"node_id", ids.NodeId}})
      .Warn("event for a heartbeat key, which is not used for node");
}

// Runs on the task as its last step. stopped_ is closed at the very end, so whoever waits on it
// finds the cache already empty.
void Watcher::stop() {
  events_.Close();
  keyWatcher_->Close();
  client_.reset();
  state_.reset();
  {
    std::lock_guard l(mu_);
    cache_.clear();
  }
  log_.Debug("stop");
  stopped_.Close();
}

std::map<std::string, CacheEntry> Watcher::GetCache() const {
  std::lock_guard l(mu_);
  // The copy is made under the lock and includes the secondaries, so the caller shares nothing
  // with the task.
  return cache_;
}

std::optional<CacheEntry> Watcher::GetCacheEntry(std::string_view nodeId) const {
  std::lock_guard l(mu_);
  auto it = cache_.find(std::string(nodeId));
  if (it == cache_.end()) return std::nullopt;
  return it->second;
}

void Watcher::Close() {
  cancel_();
  // Without a started task nothing would ever close stopped_, and the wait below would not end.
  if (!task_.joinable()) return;
  // Waits on the channel instead of joining, so several threads can call Close at once; the join
  // is left to the destructor.
  stopped_.Recv();
}

}  // namespace korvel::heartbeat
