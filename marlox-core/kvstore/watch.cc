// The consistent paged read, the watch stream and the snapshot operations they share.
#include <algorithm>
#include <thread>

#include "marlox-core/kvstore/internal.h"
#include "marlox-core/qel_io/qelerr/error.h"
#include "marlox-core/qel_io/utils/wait.h"
#include "pkg/base/reaper.h"
#include "pkg/base/select.h"

namespace korvel::kvstore {
namespace {

using namespace std::chrono_literals;
using Core = Client::Core;

// By their use below, code 1 ends a watch even with an error handler, 2 is made here for a page
// without a continue key, 13 repeats the request and 203 forces a full re-read.
constexpr uint32_t kAllocFailed = 1, kMalformed = 2, kWatchIdle = 13, kGenMismatch = 203;
constexpr base::Duration kFirstBackoff = 10ms, kMaxBackoff = 10s, kFinalOffer = 250ms;

opCtx applied(const OpOpts& opts) {
  opCtx c;
  for (const auto& o : opts) o(c);
  return c;
}

bool byKey(const KV& a, const KV& b) { return a.Key < b.Key; }

struct Snapshot {
  GetResponse fresh;
  std::vector<KV> changes;
};

// Declared early because the calls form a cycle: readFull may start a catch-up watch, whose task
// calls stateUpdate, which calls readFull again.
base::Result<GetResponse> readFull(const std::shared_ptr<Core>& core, const base::Context& ctx,
                                   const std::string& key, const OpOpts& opts);

// stateUpdateFn: a fresh full read of the watched key and its changes from old.
base::Result<Snapshot> stateUpdate(const std::shared_ptr<Core>& core, const base::Context& ctx,
                                   const std::string& key, const OpOpts& opts,
                                   const GetResponse* old) {
  auto fresh = readFull(core, ctx, key, with(opts, {withGetRanged()}));
  if (!fresh) return base::Unexpected(fresh.error());
  Snapshot s{std::move(*fresh), {}};
  if (old) s.changes = old->diff(&s.fresh);
  return s;
}

// One running watch; shared by its task and nothing else once started.
struct watchTask {
  std::shared_ptr<Core> core;
  uint64_t id = 0;
  base::Context caller;
  base::Context ctx;  // the watch's own, derived from caller
  base::CancelFunc cancel;
  WatchChan ch{1};
  base::Chan<base::Unit> done{0};
  std::string key;
  // Storage generation the next WATCH request starts from; iterate moves it only after a response
  // was delivered or when there was nothing to deliver.
  uint64_t resume = 0;
  std::optional<GetResponse> snapshot;
  OpOpts opts;
  opCtx view;  // the caller's options applied, for flags and hooks
  base::Duration backoff = kFirstBackoff;

  // Runs one WATCH request: collects its items, folds them into the snapshot, delivers them and
  // then moves resume. A returned error goes to policy, which decides whether the watch goes on.
  base::Error iterate() {
    auto b = newMessage(*core->mds, OpWatch, key, std::nullopt,
                        with(opts, {WithStorageGeneration(resume)}));
    if (!b) return b.error();
    WatchResponse resp;
    bool resynced = false;
    base::Error e = submit(*core->mds, ctx, b->msg, [&](const qel_io::rpc::Msg& reply) -> base::Error {
      if (base::Error e = checkReply(reply)) return e;
      resp.StorageGeneration = replyStorageGeneration(reply);
      return onEachItem(reply, [&](const KV& kv) -> base::Error {
        resp.KVs.push_back(kv);
        return nullptr;
      });
    });
    auto code = qel_io::qelerr::CodeOf(e);
    // Nothing was delivered and resume is untouched, so the next request asks from the same
    // generation.
    if (code == kWatchIdle) return beforeNext();
    if (code == kGenMismatch) {
      auto s = stateUpdate(core, ctx, key, opts, snapshot ? &*snapshot : nullptr);
      if (!s) return s.error();
      resp = WatchResponse{s->fresh.StorageGeneration, std::move(s->changes), false, nullptr};
      snapshot = std::move(s->fresh);
      resynced = true;
    } else if (e) {
      return e;
    } else if (snapshot) {
      // Without this, a later diff would report these items a second time.
      for (const auto& kv : resp.KVs) snapshot->update(kv);
    }
    // A reply at storage generation 20 whose last item has generation 12 resumes from 12; one
    // without items resumes from 20.
    uint64_t next = resp.StorageGeneration;
    // After a resynchronisation the fresh snapshot's generation is the resume point: the
    // diff's deletions carry old item generations.
    if (!resynced && !resp.KVs.empty()) next = resp.KVs.back().Generation;
    // With FlagNoWait an empty response is sent too: getFullAndWatch takes it as the sign that no
    // more changes are pending.
    if (!resp.KVs.empty() || (view.msgFlags & FlagNoWait)) {
      if (!ch.Send(ctx, std::move(resp))) return ctx.Err() ? ctx.Err() : base::Canceled;
    }
    resume = next;
    return beforeNext();
  }

  base::Error beforeNext() {
    return view.watchBeforeNewIterFn ? view.watchBeforeNewIterFn() : nullptr;
  }

  // The error policy; the watch's ending error, or null to go on.
  std::optional<base::Error> policy(base::Error e) {
    if (!e) {
      backoff = kFirstBackoff;
      return std::nullopt;
    }
    // Once the watch is cancelled, its own error replaces e, since stop recognises a clean stop by
    // Canceled.
    if (ctx.Err()) return ctx.Err();
    if (qel_io::qelerr::CodeOf(e) == kAllocFailed || !view.watchHandleErrorFn) return e;
    if (base::Error h = view.watchHandleErrorFn(e)) return h;
    // Clamped before doubling, so backoff never passes 20 s: the waits run 10 ms, 20 ms and so on
    // to 5.12 s, then stay at 10 s.
    base::Duration wait = std::min(backoff, kMaxBackoff);
    if (!base::SleepContext(ctx, wait, core->clock)) return ctx.Err();
    backoff = wait * 2;
    return std::nullopt;
  }

  // Closes started once the first read is over, so startWatch returns with the starting generation
  // fixed and later writes arrive as changes. A snapshot handed in by getFullAndWatch skips that
  // read.
  void run(const base::Chan<base::Unit>& started) {
    std::optional<base::Error> end;
    if (!snapshot) {
      auto s = stateUpdate(core, ctx, key, opts, nullptr);
      if (!s) {
        end = s.error();
      } else {
        resume = s->fresh.StorageGeneration;
        snapshot = std::move(s->fresh);
      }
    }
    if (end) {
      // Comes before started closes: the final response takes the channel's free slot, so it is
      // waiting there when startWatch returns.
      stop(*end);
      started.Close();
      return;
    }
    started.Close();
    while (!end) end = policy(iterate());
    stop(*end);
  }

  // stopWatcher: the final response, offered for a while, then both channels closed.
  void stop(base::Error e) {
    if (base::Is(e, base::Canceled) && !caller.Err()) e = nullptr;  // stopped, not failed
    {
      // Derived from caller because ctx is already cancelled after a stop. Send's result is
      // ignored: if the slot stays full for 250 ms, the reader sees just the closed channel.
      auto [offer, cancelOffer] = base::WithTimeout(caller, kFinalOffer, core->clock);
      ch.Send(offer, WatchResponse{resume, {}, true, e});
      cancelOffer();
    }
    ch.Close();
    done.Close();
    std::lock_guard<std::mutex> l(core->watchersLock);
    core->watchers.erase(id);
  }
};

// The from argument counts only together with a snapshot; without one, run reads first and
// overwrites resume.
std::pair<WatchChan, StopFunc> startWatch(const std::shared_ptr<Core>& core,
                                          const base::Context& caller, const std::string& key,
                                          uint64_t from, std::optional<GetResponse> snapshot,
                                          OpOpts opts) {
  auto t = std::make_shared<watchTask>();
  t->core = core;
  t->caller = caller;
  std::tie(t->ctx, t->cancel) = base::WithCancel(caller);
  t->key = key;
  t->resume = from;
  t->snapshot = std::move(snapshot);
  t->view = applied(opts);
  t->opts = std::move(opts);
  {
    std::lock_guard<std::mutex> l(core->watchersLock);
    t->id = core->nextWatch++;
    // Registered before the thread starts, so that Close can cancel a watch still busy with its
    // first read.
    core->watchers.emplace(t->id, watchContext{t->cancel, t->done});
  }
  base::Chan<base::Unit> started(0);
  base::ProcessReaper().Adopt(std::jthread([t, started] { t->run(started); }), t->done);
  started.Recv();
  return {t->ch, t->cancel};
}

// Stops a watch whose responses nobody reads any more, taking them so that its final
// offer finds room; returns once its channel closed.
void stopAndDrain(const std::pair<WatchChan, StopFunc>& w) {
  w.second();
  while (w.first.Recv()) {
  }
}

struct FullRead {
  GetResponse result;
  std::optional<std::pair<WatchChan, StopFunc>> watch;
};

// Reads the pages, then makes them agree: items of page 1 may be out of date by the last page, so
// a no-wait watch from the first page's generation replays the changes up to the last page's. With
// pages at 6, 6 and 8, changes 7 and 8 are applied and 9 is left out.
base::Result<FullRead> getFullAndWatch(const std::shared_ptr<Core>& core,
                                       const base::Context& ctx, const std::string& key,
                                       bool watch, const OpOpts& opts) {
  FullRead out;
  uint64_t first = 0;
  int pages = 0;
  std::string last;
  for (;;) {
    OpOpts page = pages == 0 ? opts : with(opts, {WithFlags(FlagContinue), WithContinue(last)});
    auto r = get(*core->mds, ctx, key, page);
    if (!r) return base::Unexpected(r.error());
    auto& [resp, octx] = *r;
    if (pages++ == 0) first = resp.StorageGeneration;
    out.result.StorageGeneration = resp.StorageGeneration;
    for (auto& kv : resp.KVs) out.result.KVs.push_back(std::move(kv));
    if (octx.getFullBeforeNewIterFn) {
      if (base::Error e = octx.getFullBeforeNewIterFn()) return base::Unexpected(e);
    }
    if (!resp.More) break;
    // A page that says More with no item gives no continue key.
    if (resp.KVs.empty()) return base::Unexpected(qel_io::qelerr::Make(kMalformed));
    last = out.result.KVs.back().Key;
  }
  std::optional<std::pair<WatchChan, StopFunc>> catchUp;
  if (pages > 1) {
    // Given a copy as its snapshot, the catch-up skips the first read, which could page and start
    // another watch in turn.
    catchUp = startWatch(core, ctx, key, first, out.result.copy(),
                         with(opts, {WithFlags(FlagNoWait)}));
    bool caught = false;
    while (!caught) {
      auto r = catchUp->first.Recv();
      if (!r) break;
      if (r->Closed) {
        if (r->Error) {
          stopAndDrain(*catchUp);
          return base::Unexpected(r->Error);
        }
        break;
      }
      if (r->KVs.empty()) break;
      for (const auto& kv : r->KVs) {
        // The result must stop at its own generation. If a watch was asked for, it starts from
        // there and delivers this item.
        if (kv.Generation > out.result.StorageGeneration) {
          caught = true;
          break;
        }
        out.result.update(kv);
      }
    }
    if (ctx.Err()) {
      stopAndDrain(*catchUp);
      return base::Unexpected(ctx.Err());
    }
  }
  if (watch) {
    out.watch = startWatch(core, ctx, key, out.result.StorageGeneration, out.result.copy(), opts);
  }
  if (catchUp) stopAndDrain(*catchUp);
  return out;
}

base::Result<GetResponse> readFull(const std::shared_ptr<Core>& core, const base::Context& ctx,
                                   const std::string& key, const OpOpts& opts) {
  auto r = getFullAndWatch(core, ctx, key, false, opts);
  if (!r) return base::Unexpected(r.error());
  return std::move(r->result);
}

}  // namespace

void GetResponse::update(const KV& item) {
  auto it = std::lower_bound(KVs.begin(), KVs.end(), item, byKey);
  bool gone = item.Flags & (ItemFlagDeleted | ItemFlagExpired);
  if (it != KVs.end() && it->Key == item.Key) {
    if (gone) {
      // Equal generations delete, because diff builds deletions with the removed item's own
      // generation, while a value must be strictly newer. With b at 5, a deletion at 5 removes it;
      // a deletion at 4 or a value at 5 does nothing.
      if (it->Generation <= item.Generation) KVs.erase(it);
    } else if (it->Generation < item.Generation) {
      *it = item;
    }
    return;
  }
  if (!gone) KVs.insert(it, item);
}

// Walks both lists in step, which needs each sorted by key. A key found only in the old list
// becomes a deletion; one that is new or has another generation is taken from newer.
std::vector<KV> GetResponse::diff(const GetResponse* newer) const {
  if (!newer) return {};
  std::vector<KV> out;
  auto deleted = [](KV kv) {
    kv.Flags |= ItemFlagDeleted;
    if (kv.TTL > base::Duration::zero()) kv.Flags |= ItemFlagExpired;
    return kv;
  };
  auto fromNewer = [](KV kv) {
    if (kv.TTL > base::Duration::zero() && (kv.Flags & ItemFlagDeleted)) {
      kv.Flags |= ItemFlagExpired;
    }
    return kv;
  };
  auto a = KVs.begin(), b = newer->KVs.begin();
  while (a != KVs.end() || b != newer->KVs.end()) {
    if (b == newer->KVs.end() || (a != KVs.end() && a->Key < b->Key)) {
      out.push_back(deleted(*a++));
    } else if (a == KVs.end() || b->Key < a->Key) {
      out.push_back(fromNewer(*b++));
    } else {
      if (a->Generation != b->Generation) out.push_back(fromNewer(*b));
      ++a;
      ++b;
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const KV& x, const KV& y) { return x.Generation < y.Generation; });
  // A trailing deletion still has its old generation, so it is raised to the newer read's: b at 4
  // and c at 5, both gone by a read at 20, come out as 4 and 20.
  if (!out.empty() && (out.back().Flags & ItemFlagDeleted)) {
    out.back().Generation = newer->StorageGeneration;
  }
  return out;
}

base::Result<GetResponse> Client::GetFull(const base::Context& ctx, std::string_view key,
                                          OpOpts opts) {
  return readFull(core_, ctx, std::string(key), opts);
}

base::Result<Client::FullAndWatch> Client::GetFullAndWatch(const base::Context& ctx,
                                                           std::string_view key, OpOpts opts) {
  auto r = getFullAndWatch(core_, ctx, std::string(key), true, opts);
  if (!r) return base::Unexpected(r.error());
  return FullAndWatch{std::move(r->result), r->watch->first, r->watch->second};
}

std::pair<WatchChan, StopFunc> Client::Watch(const base::Context& ctx, std::string_view key,
                                             OpOpts opts) {
  // The watch takes its start from its own first read, so a generation set by the caller is
  // refused before anything starts.
  if (applied(opts).storGen != 0) {
    qel_io::utils::Panic("kv: can't use WithStorageGeneration with Watch()");
  }
  return startWatch(core_, ctx, std::string(key), 0, std::nullopt, std::move(opts));
}

// Loops until the registry is empty, since a watch may register while earlier ones are waited for.
// If ctx ends first, the watches found have been cancelled but perhaps not waited for.
base::Error Client::Close(const base::Context& ctx) {
  for (;;) {
    // Cancel under the lock, wait outside it: an ending watch, or one that starts a
    // catch-up while it resynchronises, takes the lock itself.
    std::vector<std::pair<uint64_t, watchContext>> running;
    {
      std::lock_guard<std::mutex> l(core_->watchersLock);
      if (core_->watchers.empty()) return nullptr;
      for (const auto& [id, w] : core_->watchers) {
        w.cancel();
        running.emplace_back(id, w);
      }
    }
    for (const auto& [id, w] : running) {
      bool ended = false;
      if (!ctx.Err()) {
        base::Select()
            .Recv(w.done, [&](std::optional<base::Unit>) { ended = true; })
            .Done(ctx, [] {})
            .Wait();
      }
      if (!ended) return ctx.Err();
      std::lock_guard<std::mutex> l(core_->watchersLock);
      // The task closes done before it erases itself, so without this the next pass could find the
      // ended watch again.
      core_->watchers.erase(id);
    }
  }
}

Client::~Client() = default;

}  // namespace korvel::kvstore
