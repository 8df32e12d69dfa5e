/*
 * Keeps entries in an ordered map under one lock and reports every applied write, deletion and
 * expiry to the matching watchers. A change raises the store-wide generation, stamps it on the
 * entry and calls Notify within a single storeLock section, so queue order and generation order
 * agree. Deletion and expiry only change an entry's status, which leaves a later watch something
 * to catch up on. A watcher is bound to its key by its one Watch or GetAndWatch, is registered
 * through Core::Start and is fed by its own pump. It refers to the Core weakly and so can outlive
 * the store.
 */
#include "pkg/keyvalue/backend/fake/kv.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/base/text.h"
#include "pkg/keyvalue/backend/fake/pump.h"
#include "pkg/logging/logger.h"

namespace korvel::keyvalue::fake {

namespace {

constexpr size_t kWatchChannelSlots = 32;

enum entryStatus : int { entryLive = 0, entryDeleted = 1, entryExpired = 2 };

struct entry {
  entryStatus status = entryLive;
  Bytes value;
  base::Duration ttl{0};
  uint64_t generation = 0;
};

KeyWatchEventType EventType(entryStatus s) {
  switch (s) {
    case entryLive:
      return KeyPut;
    case entryDeleted:
      return KeyDeleted;
    case entryExpired:
      return KeyExpired;
  }
  logging::Entry().Panic(fmt::format("unknown entry status {}", static_cast<int>(s)));
}

// Deletion and expiry leave value and ttl in the entry, so their events carry the last ones
// written.
KeyWatchEvent MakeEvent(std::string_view key, const entry& e) {
  return KeyWatchEvent{
      .Type = EventType(e.status),
      .KV =
          KeyValue{
              .Generation = e.generation, .Key = std::string(key), .Value = e.value, .TTL = e.ttl},
  };
}

// A started watch as the store sees it.
struct watchState {
  std::string key;
  bool prefix = false;
  Pump<KeyWatchEvent> pump;

  watchState(std::string k, bool p, base::Chan<KeyWatchEvent> ch)
      : key(std::move(k)), prefix(p), pump(std::move(ch)) {}
  // The prefix is plain text and not a path: a prefix watch on "/a" matches "/a", "/a/b" and also
  // "/ab".
  bool Matches(std::string_view changed) const {
    return prefix ? base::HasPrefix(changed, key) : changed == key;
  }
};

}  // namespace

struct KV::Core {
  // storeLock guards everything below. Queuing to watchers happens under it too: that is
  // what keeps every watcher's events in generation order.
  mutable std::mutex storeLock;
  uint64_t generation = 0;
  std::map<std::string, entry, std::less<>> store;  // an entry, once made, stays
  std::map<std::string, base::Duration, std::less<>> ttl;
  std::vector<std::shared_ptr<watchState>> watchers;  // in order of registration

  // With storeLock held.
  void Notify(std::string_view key, const entry& e) {
    for (const auto& w : watchers) {
      if (w->Matches(key)) w->pump.Push(MakeEvent(key, e));
    }
  }

  // With storeLock held: the read of Get.
  RangeResult Read(std::string_view key, bool prefix) const {
    // The store's generation is filled in even when no key is found, so a caller can start a later
    // watch from it.
    RangeResult r{.Generation = generation};
    auto add = [&](const std::string& k, const entry& e) {
      if (e.status != entryLive) return;
      r.Kvs.push_back(
          KeyValue{.Generation = e.generation, .Key = k, .Value = e.value, .TTL = e.ttl});
    };
    if (!prefix) {
      if (auto it = store.find(key); it != store.end()) add(it->first, it->second);
      return r;
    }
    // Keys sharing a prefix lie side by side in the sorted map, starting at lower_bound, so the
    // scan ends at the first key without it. With "/a", "/a/b" and "/b" stored, the prefix "/a"
    // stops at "/b". An empty prefix covers the whole map.
    for (auto it = store.lower_bound(key); it != store.end() && base::HasPrefix(it->first, key);
         ++it) {
      add(it->first, it->second);
    }
    return r;
  }

  // With storeLock held: registers w and queues the catch-up events the options ask for.
  void Start(const std::shared_ptr<watchState>& w, const KVOperation& op) {
    watchers.push_back(w);
    if (w->prefix && op.StorageGeneration != 0) {
      // Pointers into the map are enough here: storeLock is held throughout, and MakeEvent builds
      // the events before it is released.
      std::vector<std::pair<const std::string*, const entry*>> changed;
      for (auto it = store.lower_bound(w->key);
           it != store.end() && base::HasPrefix(it->first, w->key); ++it) {
        if (it->second.generation > op.StorageGeneration) {
          changed.push_back({&it->first, &it->second});
        }
      }
      // The map yields key order, while watchers expect generation order. With a at 5, b at 3 and
      // c at 4, a watch from generation 3 skips b and queues c, then a. Ties cannot occur, since
      // every change takes a new generation.
      std::sort(changed.begin(), changed.end(), [](const auto& a, const auto& b) {
        return a.second->generation < b.second->generation;
      });
      for (const auto& [k, e] : changed) w->pump.Push(MakeEvent(*k, *e));
    } else if (!w->prefix && op.ItemGeneration != 0) {
      if (auto it = store.find(w->key); it != store.end()) {
        w->pump.Push(MakeEvent(it->first, it->second));
      }
    }
  }

  // Takes storeLock itself, so the caller must not hold it. Not finding w is normal: the store's
  // destructor may have emptied the list, or Close may be running a second time.
  void Unregister(const watchState* w) {
    std::lock_guard<std::mutex> l(storeLock);
    auto it =
        std::find_if(watchers.begin(), watchers.end(), [&](const auto& p) { return p.get() == w; });
    if (it != watchers.end()) watchers.erase(it);
  }
};

namespace {

class keepalive : public Keepalive {
 public:
  base::Chan<base::Error> Error() override { return errs_; }
  base::Error SetTTL(base::Duration) override { return nullptr; }
  void Stop() override {}

 private:
  base::Chan<base::Error> errs_{1};  // never delivers
};

class watcher : public Watcher {
 public:
  explicit watcher(std::weak_ptr<KV::Core> core) : core_(std::move(core)) {}
  ~watcher() override { Close(); }

  base::Chan<KeyWatchEvent> Watch(std::string_view key, const KVOptions& opts = {}) override {
    KVOperation op;
    op.ApplyOptions(opts);
    auto core = Begin(key, op);
    if (core) {
      std::lock_guard<std::mutex> l(core->storeLock);
      core->Start(state_, op);
    }
    return eventch_;
  }

  base::Result<GetAndWatchResult> GetAndWatch(std::string_view key,
                                              const KVOptions& opts = {}) override {
    KVOperation op;
    op.ApplyOptions(opts);
    auto core = Begin(key, op);
    // When the store is gone, Result keeps its default and only the silent channel is handed out.
    GetAndWatchResult r{.Events = eventch_};
    if (core) {
      // One lock for the read and the registration: no change can fall between them.
      std::lock_guard<std::mutex> l(core->storeLock);
      r.Result = core->Read(key, op.Prefix);
      core->Start(state_, op);
    }
    return r;
  }

  void Close() override {
    if (!state_) return;
    // Unregistering comes first so that writers stop pushing to this pump. The join that follows
    // runs without storeLock, so it holds up no reader or writer of the store.
    if (auto core = core_.lock()) core->Unregister(state_.get());
    state_->pump.Stop();
  }

 private:
  // Makes the watch's state and pump; null when the store is gone (the channel then never
  // delivers).
  std::shared_ptr<KV::Core> Begin(std::string_view key, const KVOperation& op) {
    // state_ is never cleared, so a start after Close panics as well.
    if (state_) logging::Entry().Panic("key watcher started twice");
    state_ = std::make_shared<watchState>(std::string(key), op.Prefix, eventch_);
    // The returned pointer keeps the Core alive for the rest of the caller's work, even if the
    // store is destroyed meanwhile.
    return core_.lock();
  }

  const std::weak_ptr<KV::Core> core_;
  const base::Chan<KeyWatchEvent> eventch_{kWatchChannelSlots};
  std::shared_ptr<watchState> state_;  // set by the one Watch or GetAndWatch
};

}  // namespace

KV::KV() : core_(std::make_shared<Core>()) {}

KV::~KV() {
  std::vector<std::shared_ptr<watchState>> ws;
  {
    std::lock_guard<std::mutex> l(core_->storeLock);
    // Taking the list out under the lock lets the pumps be joined without it. Watchers still hold
    // their own state, and their later Close only repeats an idempotent Stop.
    ws.swap(core_->watchers);
  }
  for (auto& w : ws) w->pump.Stop();
}

base::Result<RangeResult> KV::Get(const base::Context& ctx, std::string_view key,
                                  const KVOptions& opts) {
  if (auto err = ctx.Err()) return base::Unexpected(err);
  KVOperation op;
  op.ApplyOptions(opts);
  std::lock_guard<std::mutex> l(core_->storeLock);
  return core_->Read(key, op.Prefix);
}

base::Error KV::Put(const base::Context& ctx, std::string_view key, Bytes value,
                    const KVOptions& opts) {
  if (auto err = ctx.Err()) return err;
  KVOperation op;
  op.ApplyOptions(opts);
  std::lock_guard<std::mutex> l(core_->storeLock);
  auto it = core_->store.find(key);
  bool live = it != core_->store.end() && it->second.status == entryLive;
  // Both conditions concern live entries only, so Create succeeds over a tombstone. For a key live
  // at generation 4, an ItemGeneration of 3 is refused, while 4, or 0 for no condition, passes.
  if (live) {
    if (op.Create) return base::New("key already exists");
    if (op.ItemGeneration != 0 && op.ItemGeneration != it->second.generation) {
      return base::Errorf("stored generation ({}) differs from the provided one ({})",
                          it->second.generation, op.ItemGeneration);
    }
  }
  // Past this point nothing is refused, so a failed Put uses up no generation.
  ++core_->generation;
  if (it == core_->store.end()) {
    it = core_->store.emplace(std::string(key), entry{}).first;
  } else if (!live) {
    it->second = entry{};  // a write replaces a tombstone with a new live entry
  }
  entry& e = it->second;
  e.generation = core_->generation;
  e.value = std::move(value);
  // Without a TTL option, a live key keeps the TTL of its earlier Put; one rewritten after a
  // deletion starts from the zero of a fresh entry.
  if (op.TTL != base::Duration::zero()) {
    core_->ttl[std::string(key)] = op.TTL;
    e.ttl = op.TTL;
  }
  core_->Notify(it->first, e);
  return nullptr;
}

base::Error KV::Delete(const base::Context& ctx, std::string_view key, const KVOptions& opts) {
  if (auto err = ctx.Err()) return err;
  KVOperation op;
  op.ApplyOptions(opts);
  std::lock_guard<std::mutex> l(core_->storeLock);
  auto it = core_->store.find(key);
  // Returning before the generation moves means that deleting a key never stored sends no event.
  if (it == core_->store.end()) return nullptr;
  entry& e = it->second;
  if (e.status == entryLive && op.ItemGeneration != 0 && op.ItemGeneration != e.generation) {
    return base::Errorf("stored e generation ({}) differs from the provided one ({})", e.generation,
                        op.ItemGeneration);
  }
  // A tombstone gets here too, whatever ItemGeneration says: deleting it again takes a new
  // generation and sends another KeyDeleted.
  e.generation = ++core_->generation;
  e.status = entryDeleted;
  // Looking up by string_view works through std::less<>, but erasing by one needs C++23, hence the
  // erase by iterator.
  if (auto t = core_->ttl.find(key); t != core_->ttl.end()) core_->ttl.erase(t);
  core_->Notify(it->first, e);
  return nullptr;
}

// The recorded TTL is not consulted, so a key stored without one can be expired too. A key never
// stored is left alone and the generation stays put.
void KV::Expire(std::string_view key) {
  std::lock_guard<std::mutex> l(core_->storeLock);
  if (auto t = core_->ttl.find(key); t != core_->ttl.end()) core_->ttl.erase(t);
  auto it = core_->store.find(key);
  if (it == core_->store.end()) return;
  entry& e = it->second;
  e.generation = ++core_->generation;
  e.status = entryExpired;
  core_->Notify(it->first, e);
}

uint64_t KV::Generation() const {
  std::lock_guard<std::mutex> l(core_->storeLock);
  return core_->generation;
}

base::Result<std::unique_ptr<Keepalive>> KV::NewKeepalive(const base::Context& ctx,
                                                          std::string_view, base::Duration) {
  if (auto err = ctx.Err()) return base::Unexpected(err);
  return std::unique_ptr<Keepalive>(std::make_unique<keepalive>());
}

// No thread starts here; the pump is made when the watcher is started.
std::unique_ptr<Watcher> KV::NewWatcher(const base::Context&) {
  return std::make_unique<watcher>(core_);
}

}  // namespace korvel::keyvalue::fake
