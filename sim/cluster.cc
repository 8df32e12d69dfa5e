#include "sim/cluster.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "sim/wire.h"

namespace korvel::sim {
namespace {

using base::Duration;
using base::Time;

// Codes of the engine's answers.
constexpr uint32_t kMalformed = 2, kNotFound = 8, kConnLost = 9, kWatchIdle = 13, kShutDown = 34,
                   kNotLeader = 40, kGenMismatch = 203, kTooBig = 7;
constexpr uint32_t kDefaultMaxMsg = 1 << 20;

// The range is half open, and an empty end means no upper bound: "b" lies in [a, c) and in [a,
// ""), "c" only in the latter.
bool InRange(const std::string& k, const std::string& start, const std::string& end) {
  return k >= start && (end.empty() || k < end);
}

// The value as last written. gen is the generation of that write, and expiry is set only when ttl,
// in seconds, is above zero.
struct Item {
  std::string value;
  uint64_t gen = 0;
  uint64_t ttl = 0;
  uint32_t flags = 0;
  std::optional<Time> expiry;
};

// One entry of the history. A removal keeps the old value and adds kItemDeleted or
// kItemExpired-style flags, so a watch can tell it from a write.
struct Change {
  uint64_t gen;
  std::string key;
  std::string value;
  uint64_t ttl;
  uint32_t flags;
};

// A decided completion. It names the process, not the connection: the engine thread must
// never drop the last reference to a connection (and with it, maybe, its own cluster).
struct Outcome {
  qel_process* proc;
  qel_msg* msg;
  uint32_t code;
  std::string reply;
};

enum class Stage { kQueued, kDelayed, kHeld, kDropped };

// A request not yet answered. conn keeps the connection alive meanwhile, and faults_done stops a
// delayed request from meeting the faults again when it is served a second time.
struct Pending {
  std::shared_ptr<Conn> conn;
  qel_msg* msg = nullptr;
  std::string raw;
  Stage stage = Stage::kQueued;
  bool faults_done = false;
  std::unique_ptr<base::Timer> timer;
  Request req;  // parsed, for held watches
};

std::mutex registry_mu;
// Weak references let a cluster die while it is registered. The map itself is never freed, so it
// outlives clusters destroyed during exit.
std::map<std::string, std::weak_ptr<Cluster>, std::less<>>& Registry() {
  static auto* r = new std::map<std::string, std::weak_ptr<Cluster>, std::less<>>();
  return *r;
}

std::string StatusValue(const Server& s) {
  return fmt::format(R"({{"id":{},"host_id":"{:016x}","ipaddr":"{}"}})", s.id, s.host_id, s.addr);
}

}  // namespace

struct Cluster::State {
  const Options opts;
  base::Clock& clock;
  std::thread thread;

  // mu guards everything below.
  std::mutex mu;
  // Shared by the engine and all BlockUntil calls, hence notify_all: waking just one waiter might
  // pick one whose condition is still false.
  std::condition_variable cv;
  bool stop = false;
  std::deque<std::function<void(std::unique_lock<std::mutex>&)>> events;
  // Decided outcomes in order, waiting for the engine to deliver them; gated holds those that
  // reached a closed gate.
  std::vector<Outcome> ready;
  std::vector<Outcome> gated;
  std::deque<uint32_t> codes;
  bool gate_closed = false;

  std::map<std::string, Item, std::less<>> store;
  // Starts at 1, so the first write gets 2 and no item ever carries 0 or 1, the two values Guard
  // treats specially.
  uint64_t gen = 1;
  std::deque<Change> history;
  uint64_t horizon = 0;  // every change above it is in history
  std::unique_ptr<base::Timer> expiry_timer;
  // The time expiry_timer is armed for; Tick re-arms only when the earliest expiry differs from
  // it.
  std::optional<Time> expiry_at;

  std::vector<Server> servers;
  uint64_t leader = 0;
  std::unique_ptr<base::Timer> election_timer;

  uint64_t next_id = 1;
  std::map<uint64_t, Pending> pending;
  uint64_t requests = 0;
  std::vector<std::shared_ptr<Conn>> conns;
  uint16_t next_port = 40000;

  std::function<void(const std::string&)> tap;
  std::function<void(std::string&)> reply_hook;
  std::function<void(std::string_view, bool)> before_page;
  std::vector<std::pair<uint64_t, Fault>> faults;
  uint64_t next_fault = 1;
  size_t page_size = 0;
  std::optional<int> forced_state;

  explicit State(Options o) : opts(std::move(o)), clock(*opts.clock), servers(opts.servers) {}

  Server* FindServer(uint64_t id) {
    for (auto& s : servers) {
      if (s.id == id) return &s;
    }
    return nullptr;
  }

  // Uses the current gen, so callers must raise it first; that keeps history in ascending order,
  // which WatchReply searches by. With room for two, recording 5, 6 and 7 drops 5 and sets horizon
  // to 5: a watch from 5 can still be served, one from 4 cannot.
  void Record(const std::string& key, const std::string& value, uint64_t ttl, uint32_t flags) {
    history.push_back(Change{gen, key, value, ttl, flags});
    while (history.size() > opts.history) {
      horizon = history.front().gen;
      history.pop_front();
    }
  }

  uint64_t PutLocked(const std::string& key, const std::string& value, uint64_t ttl,
                     uint32_t flags) {
    Item& it = store[key];
    it.value = value;
    it.gen = ++gen;
    it.ttl = ttl;
    it.flags = flags;
    // A write without a ttl must clear the expiry of an earlier write, or the key would still
    // vanish.
    it.expiry.reset();
    if (ttl > 0) it.expiry = clock.Now() + std::chrono::seconds(ttl);
    Record(key, value, ttl, flags);
    return it.gen;
  }

  // Records before erasing, since the entry is built from the stored key and value. A removal
  // takes a generation of its own, which is returned.
  uint64_t RemoveLocked(std::map<std::string, Item, std::less<>>::iterator it, uint32_t flags) {
    ++gen;
    Record(it->first, it->second.value, it->second.ttl, flags | kItemDeleted);
    store.erase(it);
    return gen;
  }

  std::string StatusKey(const Server& s) const {
    return fmt::format("_/cluster/{}/mds/{}", opts.word, s.id);
  }

  void WriteMasterLocked() {
    if (Server* s = FindServer(leader)) PutLocked("_/cluster/master", StatusValue(*s), 0, 0);
  }

  // Whole seconds, at least 1: 500 ms would round down to 0, which means no expiry.
  uint64_t StatusTTL() const {
    return static_cast<uint64_t>(
        std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(opts.status_ttl)
                                 .count()));
  }

  // Renews the status keys of up servers, expires what is due, re-arms the expiry timer
  // and answers the watches the changes concern.
  void Tick() {
    Time now = clock.Now();
    std::vector<std::string> alive;
    for (const auto& s : servers) {
      if (s.up) alive.push_back(StatusKey(s));
    }
    for (auto it = store.begin(); it != store.end();) {
      // Stepping ahead first keeps the loop iterator valid when RemoveLocked erases the current
      // entry.
      auto cur = it++;
      if (!cur->second.expiry || *cur->second.expiry > now) continue;
      if (std::find(alive.begin(), alive.end(), cur->first) != alive.end()) {
        // A renewal raises no generation and records no change, so watches do not see it.
        cur->second.expiry = now + std::chrono::seconds(cur->second.ttl);  // kept alive
      } else {
        RemoveLocked(cur, kItemExpired);
      }
    }
    std::optional<Time> next;
    for (const auto& [k, v] : store) {
      if (v.expiry && (!next || *v.expiry < *next)) next = v.expiry;
    }
    if (next != expiry_at) {
      expiry_at = next;
      expiry_timer.reset();
      if (next) {
        // The event is empty because the engine runs Tick around every event, and that does the
        // expiring.
        expiry_timer = clock.AfterFunc(*next - now, [w = selfRef] {
          if (auto c = w.lock()) c->s_->Post([](std::unique_lock<std::mutex>&) {});
        });
      }
    }
    AnswerHeld();
  }

  // Takes mu itself, so it must not be called with the lock held.
  void Post(std::function<void(std::unique_lock<std::mutex>&)> e) {
    std::lock_guard<std::mutex> l(mu);
    events.push_back(std::move(e));
    cv.notify_all();
  }

  // Unknown ids are ignored, so a request is completed at most once even when a timer, Kill and
  // Finish compete for it. Erasing the entry invalidates references into it.
  void Complete(uint64_t id, uint32_t code, std::string reply) {
    auto it = pending.find(id);
    if (it == pending.end()) return;
    ready.push_back(Outcome{it->second.conn->proc, it->second.msg, code, std::move(reply)});
    codes.push_back(code);
    if (codes.size() > 1000) codes.pop_front();
    pending.erase(it);
    cv.notify_all();
  }

  // The changes above g in the range, as one reply within max_size (at least one item).
  std::optional<std::string> WatchReply(const std::string& raw, const Request& r) {
    const WireItem& w = r.items[0];
    std::vector<WireItem> out;
    size_t size = kMsgHeader;
    size_t max = r.max_size ? r.max_size : kDefaultMaxMsg;
    // First change strictly above the client's generation: with changes 5, 7 and 9, a watch from 7
    // starts at 9.
    auto first = std::upper_bound(history.begin(), history.end(), r.storgen,
                                  [](uint64_t g, const Change& c) { return g < c.gen; });
    for (auto it = first; it != history.end(); ++it) {
      if (!InRange(it->key, w.key, w.value)) continue;
      WireItem item{it->gen, it->ttl, it->flags, it->key, it->value};
      // Stops at the first item that does not fit instead of skipping it, so the reply has no
      // gaps. The first item goes in whatever its size, as an empty result would mean nothing to
      // report.
      if (!out.empty() && size + ItemSize(item) > max) break;
      size += ItemSize(item);
      out.push_back(std::move(item));
    }
    if (out.empty()) return std::nullopt;
    return Reply(raw, 0, gen, out);
  }

  void AnswerHeld() {
    // Replies are gathered first because Complete erases from pending, which would break this
    // loop.
    std::vector<std::pair<uint64_t, std::string>> done;
    for (auto& [id, p] : pending) {
      if (p.stage != Stage::kHeld) continue;
      if (auto rep = WatchReply(p.raw, p.req)) done.emplace_back(id, std::move(*rep));
    }
    for (auto& [id, rep] : done) Complete(id, 0, std::move(rep));
  }

  // Which server a connection's request goes to; a code when none may serve it.
  std::pair<uint64_t, uint32_t> Route(const Conn& c) {
    // A connection without a target goes to whoever leads now. One with a target reaches only that
    // address and is served only if it is up and leading; an unknown address counts as a lost
    // connection.
    if (c.target.empty()) {
      Server* s = FindServer(leader);
      if (!s || !s->up) return {0, kConnLost};
      return {s->id, 0};
    }
    for (const auto& s : servers) {
      if (s.addr != c.target) continue;
      if (!s.up) return {0, kConnLost};
      if (s.id != leader) return {0, kNotLeader};
      return {s.id, 0};
    }
    return {0, kConnLost};
  }

  std::optional<Fault> MatchFault(const Request* r, uint32_t op, const Conn& c) {
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      Fault& f = it->second;
      if (f.count == 0 || (f.op != kAnyOp && f.op != op) || !PeerMatches(f.client, c.peer)) {
        continue;
      }
      bool key_ok = f.key_prefix.empty();
      if (r) {
        for (const auto& w : r->items) key_ok = key_ok || w.key.starts_with(f.key_prefix);
      }
      if (!key_ok) continue;
      Fault out = f;
      if (f.count > 0 && --f.count == 0) faults.erase(it);
      return out;
    }
    return std::nullopt;
  }

  // Serves one request; the lock may be given up for the hooks.
  void Serve(uint64_t id, std::unique_lock<std::mutex>& l) {
    auto pit = pending.find(id);
    if (pit == pending.end()) return;  // finished or dropped meanwhile
    Pending& p = pit->second;
    std::optional<Request> req = Parse(p.raw);
    uint32_t op = req ? req->op : kAnyOp;
    if (!p.faults_done) {
      p.faults_done = true;
      if (auto f = MatchFault(req ? &*req : nullptr, op, *p.conn)) {
        if (f->drop) {
          p.stage = Stage::kDropped;
          return;
        }
        uint32_t code = f->code;
        if (code != 0 && f->with_reply && f->delay == Duration::zero()) {
          return Complete(id, code, Reply(p.raw, 0, gen, {}));
        }
        if (f->delay > Duration::zero()) {
          p.stage = Stage::kDelayed;
          p.timer = clock.AfterFunc(f->delay, [w = selfRef, id, code] {
            if (auto c = w.lock()) {
              c->s_->Post([s = c->s_.get(), id, code](std::unique_lock<std::mutex>& l) {
                if (code != 0) return s->Complete(id, code, {});
                s->Serve(id, l);
              });
            }
          });
          return;
        }
        if (code != 0) return Complete(id, code, {});
      }
    }
    if (!req) return Complete(id, kMalformed, {});
    auto [server, code] = Route(*p.conn);
    if (code != 0) return Complete(id, code, {});
    p.conn->server = server;
    if (req->op == kRange && before_page) {
      auto hook = before_page;
      std::string start = req->items[0].key;
      bool cont = req->flags & kFlagContinue;
      l.unlock();
      hook(start, cont);
      l.lock();
      pit = pending.find(id);
      if (pit == pending.end()) return;
      Tick();
    }
    Pending& q = pit->second;
    Execute(id, q, *req);
  }

  // Generation 0 asks for no check, 1 demands that the key does not exist, and any other value
  // must equal the stored generation.
  uint32_t Guard(const WireItem& w, const Item* cur) {
    if (w.generation == 0) return 0;
    if (w.generation == 1) return cur ? kGenMismatch : 0;
    return cur && cur->gen == w.generation ? 0 : kGenMismatch;
  }

  void Execute(uint64_t id, Pending& p, Request& r) {
    const std::string& raw = p.raw;
    switch (r.op) {
      case kPut: {
        // All guards are checked before the first write, so one mismatch leaves the store
        // untouched.
        for (const auto& w : r.items) {
          auto it = store.find(w.key);
          if (uint32_t c = Guard(w, it == store.end() ? nullptr : &it->second)) {
            return Complete(id, c, {});
          }
        }
        std::vector<WireItem> out;
        for (const auto& w : r.items) {
          // Each item takes its own generation: from 5, two items get 6 and 7, and the reply as a
          // whole reports 7.
          out.push_back({PutLocked(w.key, w.value, w.ttl, w.flags), 0, 0, w.key, {}});
        }
        // Erases only held requests, and this one is not held, so p and raw stay valid for the
        // reply below.
        AnswerHeld();
        return Complete(id, 0, Reply(raw, 0, gen, out));
      }
      case kDelete: {
        for (const auto& w : r.items) {
          auto it = store.find(w.key);
          if (it == store.end()) return Complete(id, kNotFound, {});
          if (uint32_t c = Guard(w, &it->second)) return Complete(id, c, {});
        }
        std::vector<WireItem> out;
        for (const auto& w : r.items) {
          out.push_back({RemoveLocked(store.find(w.key), 0), 0, 0, w.key, {}});
        }
        AnswerHeld();
        return Complete(id, 0, Reply(raw, 0, gen, out));
      }
      case kGet: {
        auto it = store.find(r.items[0].key);
        if (it == store.end()) return Complete(id, kNotFound, {});
        const Item& v = it->second;
        return Complete(id, 0, Reply(raw, 0, gen, {{v.gen, v.ttl, v.flags, it->first, v.value}}));
      }
      case kKeepAlive: {
        const WireItem& w = r.items[0];
        auto it = store.find(w.key);
        if (it == store.end()) return Complete(id, kNotFound, {});
        if (uint32_t c = Guard(w, &it->second)) return Complete(id, c, {});
        Item& v = it->second;
        // A ttl in the request replaces the stored one; 0 keeps it. Generation and history stay as
        // they are, so watches are not woken.
        if (w.ttl > 0) v.ttl = w.ttl;
        if (v.ttl > 0) v.expiry = clock.Now() + std::chrono::seconds(v.ttl);
        return Complete(id, 0, Reply(raw, 0, gen, {{v.gen, v.ttl, v.flags, w.key, {}}}));
      }
      case kRange: {
        const WireItem& w = r.items[0];
        // A continued range starts after the given key, so a page ending at "b" is followed by the
        // first key above "b".
        auto it = (r.flags & kFlagContinue) ? store.upper_bound(w.key) : store.lower_bound(w.key);
        std::vector<WireItem> out;
        size_t size = kMsgHeader;
        size_t max = r.max_size ? r.max_size : kDefaultMaxMsg;
        bool more = false;
        for (; it != store.end() && InRange(it->first, w.key, w.value); ++it) {
          WireItem item{it->second.gen, it->second.ttl, it->second.flags, it->first,
                        it->second.value};
          // A page_size of 0 sets no item limit. With 2 and keys a, b, c, the first page is a and
          // b with kReplyMore.
          if ((page_size && out.size() >= page_size) || size + ItemSize(item) > max) {
            more = true;
            break;
          }
          size += ItemSize(item);
          out.push_back(std::move(item));
        }
        // Happens when the first item alone exceeds the size limit; an empty page marked as having
        // more would give the client no key to go on from.
        if (more && out.empty()) return Complete(id, kTooBig, {});
        return Complete(id, 0, Reply(raw, more ? kReplyMore : 0, gen, out));
      }
      case kWatch: {
        // Changes above storgen have been dropped, so the watch could miss some and is refused.
        // Equal to horizon is still complete.
        if (r.storgen < horizon) return Complete(id, kGenMismatch, {});
        if (auto rep = WatchReply(raw, r)) return Complete(id, 0, std::move(*rep));
        if (r.flags & kFlagNoWait) return Complete(id, 0, Reply(raw, 0, gen, {}));
        p.stage = Stage::kHeld;
        p.req = std::move(r);
        p.timer = clock.AfterFunc(opts.watch_timeout, [w = selfRef, id] {
          if (auto c = w.lock()) {
            c->s_->Post([s = c->s_.get(), id](std::unique_lock<std::mutex>&) {
              // Looked up by id, which is not reused while the cluster lives, so a watch answered
              // just before the timer is not completed twice.
              auto it = s->pending.find(id);
              if (it != s->pending.end() && it->second.stage == Stage::kHeld) {
                s->Complete(id, kWatchIdle, {});
              }
            });
          }
        });
        // Wakes BlockUntilHeld.
        cv.notify_all();
        return;
      }
    }
  }

  // Set by Create before the engine starts, as Tick hands it to timers.
  std::weak_ptr<Cluster> selfRef;

  void Deliver(std::vector<Outcome> out, std::unique_lock<std::mutex>& l) {
    l.unlock();
    // Only successful replies pass through the hook, which may alter them. It runs without mu, so
    // it may call back into the cluster.
    if (reply_hook_snapshot()) {
      auto hook = reply_hook_snapshot();
      for (auto& o : out) {
        if (o.code == 0) hook(o.reply);
      }
    }
    l.lock();
    // Checked after the hook, so a gate closed while the hook ran still catches these outcomes.
    if (gate_closed) {
      for (auto& o : out) gated.push_back(std::move(o));
      cv.notify_all();
      return;
    }
    l.unlock();
    for (auto& o : out) PostCompletion(o.proc, o.msg, o.code, std::move(o.reply));
    l.lock();
  }

  std::function<void(std::string&)> reply_hook_snapshot() {
    std::lock_guard<std::mutex> g(hook_mu);
    return reply_hook_copy;
  }
  std::mutex hook_mu;  // guards reply_hook_copy, read without mu
  std::function<void(std::string&)> reply_hook_copy;

  // The engine thread; it holds no reference to its cluster, whose destructor joins it.
  void Run() {
    // Handles one event, then delivers whatever is ready before taking the next, so answers leave
    // in the order they were decided. After stop it first drains events and outcomes, then
    // returns.
    std::unique_lock<std::mutex> l(mu);
    for (;;) {
      cv.wait(l, [&] { return stop || !events.empty() || !ready.empty(); });
      if (!events.empty()) {
        auto e = std::move(events.front());
        events.pop_front();
        // Applies what is already due, so the event sees the store as of the clock's present time.
        Tick();
        e(l);
        Tick();  // re-arms the expiry timer after the event's changes
      }
      if (!ready.empty()) {
        auto out = std::move(ready);
        ready.clear();
        Deliver(std::move(out), l);
        continue;
      }
      if (stop && events.empty()) return;
    }
  }
};

Cluster::Cluster(Options opts) : s_(std::make_unique<State>(std::move(opts))) {}

std::shared_ptr<Cluster> Cluster::Create(Options opts) {
  // Must come before the construction below, since State binds a reference to the clock.
  if (!opts.clock) {
    std::fputs("sim: a cluster needs a clock\n", stderr);
    std::abort();
  }
  std::shared_ptr<Cluster> c(new Cluster(std::move(opts)));
  {
    std::lock_guard<std::mutex> l(registry_mu);
    auto& r = Registry();
    auto it = r.find(c->s_->opts.name);
    // An expired entry belongs to a dead cluster, and its name may be taken over.
    if (it != r.end() && !it->second.expired()) {
      std::fprintf(stderr, "sim: cluster %s exists\n", c->s_->opts.name.c_str());
      std::abort();
    }
    r[c->s_->opts.name] = c;
  }
  State& s = *c->s_;
  s.selfRef = c;
  {
    std::lock_guard<std::mutex> l(s.mu);
    for (const auto& srv : s.servers) {
      if (srv.up) s.PutLocked(s.StatusKey(srv), StatusValue(srv), s.StatusTTL(), 0);
    }
    s.leader = s.opts.leader;
    s.WriteMasterLocked();
  }
  s.thread = std::thread([&s] { s.Run(); });
  s.Post([](std::unique_lock<std::mutex>&) {});  // arms the expiry timer
  return c;
}

std::shared_ptr<Cluster> Cluster::Find(std::string_view name) {
  std::lock_guard<std::mutex> l(registry_mu);
  auto& r = Registry();
  auto it = r.find(name);
  return it == r.end() ? nullptr : it->second.lock();
}

Cluster::~Cluster() {
  {
    std::lock_guard<std::mutex> l(registry_mu);
    auto& r = Registry();
    auto it = r.find(s_->opts.name);
    // A new cluster may have taken the name since the last reference was dropped; its live entry
    // must stay.
    if (it != r.end() && it->second.expired()) r.erase(it);
  }
  {
    std::lock_guard<std::mutex> l(s_->mu);
    s_->stop = true;
    s_->cv.notify_all();
  }
  // The engine may arm timers until it ends, so they are cancelled only after the join. The join
  // is also why the last reference must not be dropped on the engine thread.
  s_->thread.join();
  s_->expiry_timer.reset();
  s_->election_timer.reset();
  for (auto& [id, p] : s_->pending) p.timer.reset();
}

namespace {
// Runs fn under the cluster's lock with the clock's due expiries applied; the engine
// thread is woken so that the answers a change makes are delivered.
template <typename F>
void Locked(Cluster::State& s, F&& fn) {
  // The lock is not recursive, so fn must not call methods that take it. The first Tick gives due
  // expiries lower generations than fn's own change.
  std::unique_lock<std::mutex> l(s.mu);
  s.Tick();
  fn();
  s.Tick();
  s.cv.notify_all();
}
}  // namespace

uint64_t Cluster::Put(std::string_view key, std::string_view value, uint64_t ttl,
                      uint32_t flags) {
  uint64_t g = 0;
  Locked(*s_, [&] { g = s_->PutLocked(std::string(key), std::string(value), ttl, flags); });
  return g;
}

bool Cluster::Delete(std::string_view key) {
  bool found = false;
  Locked(*s_, [&] {
    auto it = s_->store.find(key);
    if (it == s_->store.end()) return;
    s_->RemoveLocked(it, 0);
    found = true;
  });
  return found;
}

// Also true for a key without a ttl, which has nothing to renew.
bool Cluster::KeepAlive(std::string_view key) {
  bool found = false;
  Locked(*s_, [&] {
    auto it = s_->store.find(key);
    if (it == s_->store.end()) return;
    if (it->second.ttl > 0) it->second.expiry = s_->clock.Now() + std::chrono::seconds(it->second.ttl);
    found = true;
  });
  return found;
}

std::optional<StoredItem> Cluster::Get(std::string_view key) {
  std::optional<StoredItem> r;
  Locked(*s_, [&] {
    auto it = s_->store.find(key);
    if (it != s_->store.end()) {
      r = StoredItem{it->second.value, it->second.gen, it->second.ttl, it->second.flags};
    }
  });
  return r;
}

uint64_t Cluster::Generation() {
  uint64_t g = 0;
  Locked(*s_, [&] { g = s_->gen; });
  return g;
}

// g is capped at the current generation and horizon never moves back. At generation 10,
// Compact(50) acts as Compact(10): a watch from 10 is accepted, one from 9 gets kGenMismatch.
void Cluster::Compact(uint64_t g) {
  Locked(*s_, [&] {
    g = std::min(g, s_->gen);
    while (!s_->history.empty() && s_->history.front().gen <= g) s_->history.pop_front();
    s_->horizon = std::max(s_->horizon, g);
  });
}

// Cancels a running election timer so that it does not compete with this choice. The id is not
// checked: an unknown one writes no master key, and requests without a target then fail with
// kConnLost.
void Cluster::SetLeader(uint64_t id) {
  Locked(*s_, [&] {
    s_->election_timer.reset();
    s_->leader = id;
    s_->WriteMasterLocked();
  });
}

// Unlike Kill it starts no election, and the master key keeps its last value.
void Cluster::ClearLeader() {
  Locked(*s_, [&] {
    s_->election_timer.reset();
    s_->leader = 0;
  });
}

// Writes the same value under a new generation, so watches report a change although the leader is
// the same.
void Cluster::RewriteMaster() {
  Locked(*s_, [&] { s_->WriteMasterLocked(); });
}

// The status key is not removed; Tick merely stops renewing it, so it expires when its ttl runs
// out. Held and delayed requests of connections on that server are lost at once, queued ones are
// left for the engine.
void Cluster::Kill(uint64_t id) {
  Locked(*s_, [&] {
    Server* srv = s_->FindServer(id);
    if (!srv || !srv->up) return;
    srv->up = false;
    std::vector<uint64_t> lost;
    for (auto& [pid, p] : s_->pending) {
      if (p.stage != Stage::kQueued && p.conn->server == id) lost.push_back(pid);
    }
    for (uint64_t pid : lost) s_->Complete(pid, kConnLost, {});
    if (s_->leader != id) return;
    s_->leader = 0;
    s_->election_timer = s_->clock.AfterFunc(s_->opts.election_delay, [w = weak_from_this()] {
      if (auto c = w.lock()) c->s_->Post([s = c->s_.get()](std::unique_lock<std::mutex>&) {
        // A leader set during the delay stands. Otherwise the first running server in list order
        // is chosen, or none if all are down.
        if (s->leader != 0) return;
        for (const auto& srv : s->servers) {
          if (!srv.up) continue;
          s->leader = srv.id;
          s->WriteMasterLocked();
          s->AnswerHeld();
          return;
        }
      });
    });
  });
}

// Writes the status key anew, so watches see it even if the old one had not expired. Leadership
// does not change.
void Cluster::Revive(uint64_t id) {
  Locked(*s_, [&] {
    Server* srv = s_->FindServer(id);
    if (!srv || srv->up) return;
    srv->up = true;
    s_->PutLocked(s_->StatusKey(*srv), StatusValue(*srv), s_->StatusTTL(), 0);
  });
}

uint64_t Cluster::Leader() {
  uint64_t id = 0;
  Locked(*s_, [&] { id = s_->leader; });
  return id;
}

void Cluster::SetWireTap(std::function<void(const std::string&)> tap) {
  std::lock_guard<std::mutex> l(s_->mu);
  s_->tap = std::move(tap);
}

// Guarded by hook_mu, not mu, because Deliver reads the hook while it does not hold mu.
void Cluster::SetReplyHook(std::function<void(std::string&)> hook) {
  std::lock_guard<std::mutex> l(s_->hook_mu);
  s_->reply_hook_copy = std::move(hook);
}

uint64_t Cluster::AddFault(Fault f) {
  std::lock_guard<std::mutex> l(s_->mu);
  uint64_t id = s_->next_fault++;
  s_->faults.emplace_back(id, std::move(f));
  return id;
}

bool Cluster::ClearFault(uint64_t id) {
  std::lock_guard<std::mutex> l(s_->mu);
  return std::erase_if(s_->faults, [&](const auto& f) { return f.first == id; }) > 0;
}

void Cluster::ClearFaults() {
  std::lock_guard<std::mutex> l(s_->mu);
  s_->faults.clear();
}

std::vector<std::pair<uint64_t, Fault>> Cluster::Faults() {
  std::lock_guard<std::mutex> l(s_->mu);
  return s_->faults;
}

bool Cluster::CutOff(std::string_view peer) {
  std::lock_guard<std::mutex> l(s_->mu);
  return std::ranges::any_of(s_->faults, [&](const auto& f) {
    return f.second.drop && f.second.op == kAnyOp && f.second.key_prefix.empty() &&
           f.second.count < 0 && PeerMatches(f.second.client, peer);
  });
}

bool PeerMatches(std::string_view rule, std::string_view peer) {
  if (rule.empty() || rule == peer) return true;
  auto hp = SplitHostPort(peer);
  return hp && hp->host == rule;
}

void Cluster::CloseGate() {
  std::lock_guard<std::mutex> l(s_->mu);
  s_->gate_closed = true;
}

void Cluster::OpenGate() {
  std::vector<Outcome> out;
  {
    std::lock_guard<std::mutex> l(s_->mu);
    s_->gate_closed = false;
    // Taken out under the lock but posted after it is released, in the order they were gated.
    out.swap(s_->gated);
  }
  for (auto& o : out) PostCompletion(o.proc, o.msg, o.code, std::move(o.reply));
}

void Cluster::BlockUntilGated(size_t n) {
  std::unique_lock<std::mutex> l(s_->mu);
  s_->cv.wait(l, [&] { return s_->gated.size() >= n; });
}

void Cluster::SetPageSize(size_t items) {
  std::lock_guard<std::mutex> l(s_->mu);
  s_->page_size = items;
}

void Cluster::SetBeforePage(std::function<void(std::string_view, bool)> hook) {
  std::lock_guard<std::mutex> l(s_->mu);
  s_->before_page = std::move(hook);
}

// Clearing the state affects only later connections; existing ones keep the value forced on them.
// The list is copied so that mu is not held while moving into each process's coroutine.
void Cluster::ForceConnState(std::optional<int> state) {
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard<std::mutex> l(s_->mu);
    s_->forced_state = state;
    conns = s_->conns;
  }
  for (const auto& c : conns) {
    qel_move_to_coroutine(c->proc);
    if (state) c->rpc->state = *state;
    qel_move_from_coroutine(c->proc);
  }
}

std::optional<int> Cluster::ForcedState() {
  std::lock_guard<std::mutex> l(s_->mu);
  return s_->forced_state;
}

std::vector<uint32_t> Cluster::CompletionCodes() {
  std::lock_guard<std::mutex> l(s_->mu);
  return {s_->codes.begin(), s_->codes.end()};
}

// Queues a marker and waits for it. As the engine delivers after each event, the outcomes of
// earlier events have been posted or gated by then. Calling it from a hook on the engine thread
// would wait forever.
void Cluster::Sync() {
  auto done = std::make_shared<bool>(false);
  std::unique_lock<std::mutex> l(s_->mu);
  s_->events.push_back([done, s = s_.get()](std::unique_lock<std::mutex>&) {
    *done = true;
    s->cv.notify_all();
  });
  s_->cv.notify_all();
  s_->cv.wait(l, [&] { return *done; });
}

void Cluster::BlockUntilHeld(size_t n) {
  std::unique_lock<std::mutex> l(s_->mu);
  s_->cv.wait(l, [&] {
    size_t held = 0;
    for (const auto& [id, p] : s_->pending) held += p.stage == Stage::kHeld;
    return held >= n;
  });
}

void Cluster::BlockUntilRequests(uint64_t n) {
  std::unique_lock<std::mutex> l(s_->mu);
  s_->cv.wait(l, [&] { return s_->requests >= n; });
}

std::shared_ptr<Conn> Cluster::Connect(qel_process* proc, qel_rpc* rpc) {
  auto c = std::make_shared<Conn>();
  c->cluster = shared_from_this();
  c->proc = proc;
  c->rpc = rpc;
  std::lock_guard<std::mutex> l(s_->mu);
  c->local_port = s_->next_port++;
  c->peer = fmt::format("127.0.0.1:{}", c->local_port);  // as the C layer reports it
  if (s_->forced_state) rpc->state = *s_->forced_state;
  s_->conns.push_back(c);
  return c;
}

void Cluster::SetPeer(const std::shared_ptr<Conn>& c, std::string peer) {
  std::lock_guard<std::mutex> l(s_->mu);
  c->peer = std::move(peer);
}

void Cluster::Submit(const std::shared_ptr<Conn>& c, qel_msg* msg) {
  const auto& buf = msg->impl->buf;
  uint32_t len = 0;
  // The message begins with its own length, which is limited to the buffer's size before copying.
  // The copy lets the engine parse it later without touching msg.
  std::memcpy(&len, buf.data(), 4);
  std::string raw(reinterpret_cast<const char*>(buf.data()), std::min<size_t>(len, buf.size()));
  {
    std::lock_guard<std::mutex> l(s_->mu);
    ++s_->requests;
    // Answered directly with kShutDown: no entry is made, so the code does not show in
    // CompletionCodes, though the request is counted.
    if (c->finished) {
      s_->cv.notify_all();
      PostCompletion(c->proc, msg, kShutDown, {});
      return;
    }
    uint64_t id = s_->next_id++;
    Pending& p = s_->pending[id];
    p.conn = c;
    p.msg = msg;
    p.raw = raw;
    s_->events.push_back([s = s_.get(), id](std::unique_lock<std::mutex>& l) {
      if (auto tap = s->tap) {  // the tap of the moment the request is served
        auto it = s->pending.find(id);
        if (it == s->pending.end()) return;
        // Copied because the entry may be erased while the lock is released for the tap; Serve
        // looks the id up again for the same reason.
        std::string copy = it->second.raw;
        l.unlock();
        tap(copy);
        l.lock();
      }
      s->Serve(id, l);
    });
    s_->cv.notify_all();
  }
}

// Sets finished first, then completes what is pending in order of arrival. The engine thread
// delivers these answers, so they may come after the return.
void Cluster::Finish(const std::shared_ptr<Conn>& c) {
  std::lock_guard<std::mutex> l(s_->mu);
  c->finished = true;
  std::vector<uint64_t> ids;
  for (const auto& [id, p] : s_->pending) {
    if (p.conn == c) ids.push_back(id);
  }
  for (uint64_t id : ids) s_->Complete(id, kShutDown, {});
}

// Drops only the list's reference; requests still pending keep their own.
void Cluster::Disconnect(const Conn* c) {
  std::lock_guard<std::mutex> l(s_->mu);
  std::erase_if(s_->conns, [&](const auto& p) { return p.get() == c; });
}

}  // namespace korvel::sim
