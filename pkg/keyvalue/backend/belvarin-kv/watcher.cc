/*
 * Turns a client's watch streams into KeyWatchEvents and keeps keys alive by refreshing them on a
 * ticker. A watch runs one task that hands events to the reader one at a time, so a slow reader
 * holds it back. A keepalive also runs one task, which takes ticks and new TTLs in turn and so
 * needs no lock for the generation guarding its requests. Close and Stop cancel the task's
 * context, then join it.
 */
#include "pkg/keyvalue/backend/belvarin-kv/watcher.h"

#include <chrono>

#include "pkg/base/select.h"
#include "pkg/instrumentation/metrics.h"
#include "pkg/keyvalue/backend/belvarin-kv/internal.h"
#include "pkg/logging/component.h"

namespace korvel::keyvalue::belvarin_kv {

using namespace std::chrono_literals;


watcher::watcher(const base::Context& ctx, kvstore::Client* client)
    : ctx_(ctx),
      client_(client),
      log_(logging::NewComponentWithInitMsg("belvarin_kv_watcher", this, ctx)) {
  // Made from Background, not from ctx: when the caller's ctx ends, the stream reports it and run
  // can still pass on a WatchError, whereas Close cuts off delivery.
  auto [d, cancel] = base::WithCancel(base::Background());
  done_ = d;
  close_ = cancel;
}

kvstore::OpOpt watcher::handleError() const {
  // Owns copies: the stream may call it after this watcher went.
  return kvstore::WithErrorHandler([log = log_, key = key_](base::Error e) -> base::Error {
    log.WithError(e).WithField("key", key).Error("error in key watcher");
    return nullptr;
  });
}

base::Chan<KeyWatchEvent> watcher::Watch(std::string_view key, const KVOptions& opts) {
  GetRequest req = convertGetOptions(key, opts);
  // Set before handleError, which copies key_ into the handler. A key of one zero byte means the
  // whole store.
  key_ = req.key == std::string(1, '\0') ? "<all>" : req.key;
  req.opts.push_back(handleError());
  auto [w, stop] = client_->Watch(ctx_, req.key, req.opts);
  instrumentation::IncKVRequests("watch", nullptr);
  return startTask(std::move(w), std::move(stop));
}

base::Result<GetAndWatchResult> watcher::GetAndWatch(std::string_view key,
                                                     const KVOptions& opts) {
  GetRequest req = convertGetOptions(key, opts);
  key_ = req.key == std::string(1, '\0') ? "<all>" : req.key;
  req.opts.push_back(handleError());
  auto r = client_->GetFullAndWatch(ctx_, req.key, req.opts);
  // Counts the first read only; the ranged read below adds nothing, so a missing key shows as one
  // failed get and one watch.
  instrumentation::IncKVRequests("get", r ? base::Error() : r.error());
  if (!r && isNotFound(r.error()) && !req.prefix) {
    // A missing key: read it again as a range, which answers with a generation, so a key
    // created between the two reads still reaches the watch.
    kvstore::OpOpts ranged = req.opts;
    // The range end is the key plus a zero byte, the next string in byte order: from /k up to that
    // end there is just /k, and /k2 stays out.
    ranged.push_back(kvstore::WithRange(req.key + std::string(1, '\0')));
    r = client_->GetFullAndWatch(ctx_, req.key, ranged);
  }
  // Also reached by a prefix read answered with not found, which skips the second read. The caller
  // gets an empty result and a watch, not an error.
  if (!r && isNotFound(r.error())) {
    auto [w, stop] = client_->Watch(ctx_, req.key, req.opts);
    instrumentation::IncKVRequests("watch", nullptr);
    return GetAndWatchResult{RangeResult{}, startTask(std::move(w), std::move(stop))};
  }
  if (!r) {
    log_.WithError(r.error()).WithField("key", std::string(key)).Error("GetAndWatch failed");
    return base::Unexpected(classify(r.error()));
  }
  instrumentation::IncKVRequests("watch", nullptr);
  RangeResult res = toRangeResult(r->Response);
  return GetAndWatchResult{std::move(res), startTask(std::move(r->Chan), std::move(r->Stop))};
}

// Call once per watcher: w_ and stop_ pass to the task without a lock. The channel has no buffer,
// so an event leaves run when a reader takes it.
base::Chan<KeyWatchEvent> watcher::startTask(kvstore::WatchChan w, kvstore::StopFunc stop) {
  w_ = std::move(w);
  stop_ = std::move(stop);
  base::Chan<KeyWatchEvent> out(0);
  task_ = std::jthread([this, out] { run(out); });
  return out;
}

void watcher::run(base::Chan<KeyWatchEvent> out) {
  auto klog = log_.WithField("key", key_);
  klog.Debug("start");
  for (bool closed = false; !closed;) {
    std::optional<kvstore::WatchResponse> resp;
    bool ended = false;
    base::Select()
        .Recv(w_, [&](std::optional<kvstore::WatchResponse> r) { resp = std::move(r); })
        .Done(done_, [&] { ended = true; })
        .Wait();
    if (ended) break;
    base::Error err;
    if (!resp) {
      err = base::New("received empty response from the watch channel");
    } else if (resp->Error) {
      err = resp->Error;
      // An ended caller context is an ordinary finish, so it is kept out of the error log, yet the
      // reader still gets it as the WatchError.
      if (err != base::Canceled && err != base::DeadlineExceeded) {
        klog.WithError(err).Error("");
      }
    }
    if (err) {
      (void)out.Send(done_, KeyWatchEvent{WatchError, std::nullopt, err});
      break;
    }
    for (auto& item : resp->KVs) {
      KeyWatchEventType t = eventType(item.Flags);
      log_.WithField("key", item.Key).WithField("event", std::string(Text(t))).Debug("watcher event");
      KeyValue kv{item.Generation, item.Key, item.Value, item.TTL, {}};
      if (!out.Send(done_, KeyWatchEvent{t, std::move(kv), nullptr})) {
        closed = true;
        break;
      }
    }
    // Not an exit: the loop reads on, and the error or channel end that follows makes the
    // WatchError.
    if (!closed && resp->Closed) klog.Warn("watcher tells us that the watch channel will be closed");
  }
  // Stopped, then drained until it closes, so the stream's final offer finds room.
  if (stop_) stop_();
  while (w_.Recv()) {
  }
  w_ = {};
  klog.Debug("stop");
}

// Ending done_ first frees the task from the select or from a send nobody reads; joining first
// could hang. A later call finds nothing to join.
void watcher::Close() {
  close_();
  if (task_.joinable()) task_.join();
}

// Division truncates, so 2ns gives 0 and falls back to 1s, which avoids a zero period. The 1s is
// no lower bound: 1500ms gives 500ms.
base::Duration refreshPeriod(base::Duration ttl) {
  base::Duration p = ttl / 3;
  return p > base::Duration::zero() ? p : base::Duration(1s);
}

namespace {

class keepalive : public keyvalue::Keepalive {
 public:
  keepalive(kvstore::Client* client, std::string key, std::string value, uint64_t gen,
            base::Duration ttl, base::Clock& clock, logging::Entry log)
      : client_(client), key_(std::move(key)), value_(std::move(value)), gen_(gen),
        ttl_(ttl), clock_(clock), log_(std::move(log)) {
    auto [d, cancel] = base::WithCancel(base::Background());
    done_ = d;
    stopFn_ = cancel;
    auto [e, endFn] = base::WithCancel(d);
    ended_ = e;
    endFn_ = endFn;
    log_.Debug("start");
    task_ = std::jthread([this] { run(); });
  }
  ~keepalive() override { Stop(); }

  base::Chan<base::Error> Error() override { return errorch_; }

  base::Error SetTTL(base::Duration ttl) override {
    log_.Debug("set new TTL value");
    // Returns once the task has taken the value, not once the put is answered, so a refused put
    // shows up in Error(), not here. Waiting on ended_ keeps this from hanging after a failure.
    if (!updateTTLch_.Send(ended_, ttl)) return base::New("keepalive: stopped");
    return nullptr;
  }

  void Stop() override {
    stopFn_();
    if (task_.joinable()) task_.join();
  }

 private:
  // The one-slot buffer lets this finish with no reader present: both callers end the loop
  // afterwards, so there is at most one error to store.
  void fail(std::string_view msg, const base::Error& e) {
    log_.WithError(e).Error(msg);
    (void)errorch_.Send(done_, classify(e));
  }

  void run() {
    auto ticker = clock_.NewTicker(refreshPeriod(ttl_));
    for (bool end = false; !end;) {
      base::Select()
          .Done(done_, [&] { end = true; })
          .Recv(updateTTLch_,
                [&](std::optional<base::Duration> d) {
                  if (!d) return;
                  auto r = client_->Put(done_, key_, value_,
                                        {kvstore::WithTTL(*d), kvstore::WithItemGeneration(gen_)});
                  instrumentation::IncKVRequests("put", r ? base::Error() : r.error());
                  if (!r) {
                    fail("failed to set new TTL", r.error());
                    end = true;
                    return;
                  }
                  // The next guarded request must name the generation this put left, or it would
                  // be refused like a stale writer's.
                  gen_ = r->Generation;
                  ticker->Reset(refreshPeriod(*d));
                })
          .Recv(ticker->C(), [&](std::optional<base::Time>) {
            auto r = client_->KeepAlive(done_, key_, {kvstore::WithItemGeneration(gen_)});
            if (!r) {
              fail("failed to update TTL", r.error());
              end = true;
              return;
            }
            gen_ = r->Generation;
          })
          .Wait();
    }
    ticker->Stop();
    endFn_();
    log_.Debug("stop");
  }

  kvstore::Client* const client_;
  const std::string key_;
  const std::string value_;  // rewritten by SetTTL: the value stays as it was
  uint64_t gen_;             // the task's own
  const base::Duration ttl_;
  base::Clock& clock_;
  const logging::Entry log_;
  base::Context done_;   // ends at Stop
  base::CancelFunc stopFn_;
  base::Context ended_;  // ends at Stop or at the task's end
  base::CancelFunc endFn_;
  const base::Chan<base::Duration> updateTTLch_{0};
  const base::Chan<base::Error> errorch_{1};
  std::jthread task_;
};

}  // namespace

// Of the requests, ctx covers just the first read; the task then lives until Stop or a failure.
// ttl sets the refresh pace and is not written to the key here.
base::Result<std::unique_ptr<keyvalue::Keepalive>> NewKeepalive(const base::Context& ctx,
                                                                kvstore::Client* client,
                                                                std::string_view key,
                                                                base::Duration ttl,
                                                                base::Clock& clock) {
  auto log = logging::NewComponentWithInitMsg("belvarin_kv_keepalive", client, ctx)
                 .WithField("key", std::string(key))
                 .WithField("ttl", ttl);
  auto r = client->Get(ctx, key);
  base::Error err = r ? base::Error() : r.error();
  if (!err && r->KVs.empty()) err = base::Errorf("keepalive: key {:?} not found", std::string(key));
  // Counts the request's own outcome: an answer without the key is an error to the caller but a
  // successful get in the metrics.
  instrumentation::IncKVRequests("get", r ? base::Error() : r.error());
  if (err) {
    log.WithError(err).Error("Get failed");
    return base::Unexpected(classify(err));
  }
  return std::unique_ptr<keyvalue::Keepalive>(std::make_unique<keepalive>(
      client, std::string(key), r->KVs.front().Value, r->KVs.front().Generation, ttl, clock, log));
}

}  // namespace korvel::keyvalue::belvarin_kv
