/*
 * Follows the boot timestamps of all nodes, sending each valid record to a consumer channel and
 * caching it by node id for Get. WatchAll lists the existing keys, starts watching and hands both
 * to a thread running Run, which passes the listing and then later puts through Handle. The thread
 * ends on cancellation, on a watch failure or when a send fails, and then closes the channel. mu_
 * guards the cache, which the thread fills while others read.
 */
#include "pkg/korvel/kvclient/boot/watcher.h"

#include "pkg/base/select.h"
#include "pkg/korvel/kvclient/boot/key_pattern.h"
#include "pkg/korvel/kvclient/codec.h"
#include "pkg/korvel/kvclient/keygen.h"
#include "pkg/korvel/kvclient/records.h"
#include "pkg/korvel/proto/boot_timestamp.h"
#include "pkg/logging/component.h"

namespace korvel::boot {
namespace {

// A put that came without a KV is also logged as Unknown.
std::string EventName(keyvalue::KeyWatchEventType t) {
  if (t == keyvalue::KeyDeleted || t == keyvalue::KeyExpired) {
    return std::string(keyvalue::Text(t));
  }
  return "Unknown";
}

}  // namespace

TimestampWatcher::TimestampWatcher(const base::Context& ctx,
                                   std::shared_ptr<keyvalue::Interface> client)
    : log_(logging::NewComponent("boot_timestamp_watcher", this)), client_(std::move(client)) {
  // The own cancel lets Close stop the thread without touching the caller's context.
  std::tie(ctx_, cancel_) = base::WithCancel(ctx);
  logging::ComponentInitMsg(log_, ctx);
}

TimestampWatcher::~TimestampWatcher() { Close(); }

base::Error TimestampWatcher::WatchAll() {
  w_ = client_->NewWatcher(logging::NewChildContext(ctx_, log_));
  auto listing = w_->GetAndWatch(kvclient::KeyGen::kBootPrefix, {keyvalue::WithPrefix()});
  // No thread will run to close the watcher, so it is done here.
  if (!listing) {
    w_->Close();
    w_.reset();
    return listing.error();
  }
  listing->Result.Sort();
  log_.Debug("start");
  // Started last, because Run uses w_ and client_ from the other thread.
  task_ = std::jthread([this, kvs = std::move(listing->Result.Kvs),
                        events = listing->Events]() mutable { Run(std::move(kvs), events); });
  return nullptr;
}

std::optional<TimestampEvent> TimestampWatcher::Get(const std::string& node_id) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = cache_.find(node_id);
  if (it == cache_.end()) return std::nullopt;
  const cacheEntry& e = it->second;
  return TimestampEvent{e.Capabilities, e.Time, e.ClientId, e.Generation, node_id};
}

void TimestampWatcher::Close() {
  // Cancelled before the join, or a thread waiting for events or for the consumer would keep it
  // waiting.
  cancel_();
  if (task_.joinable()) task_.join();
}

// False means that the event could not be sent and the thread should end; a bad record is skipped
// with true, so it does not stop the watch.
bool TimestampWatcher::Handle(const keyvalue::KeyValue& kv) {
  std::optional<std::string> node_id = NodeIdFromKey(kv.Key);
  if (!node_id) {
    log_.WithField("key", kv.Key).Warn("key has invalid format, ignoring it");
    return true;
  }
  proto::BootTimestamp rec;
  if (base::Error err = kvclient::Unmarshal(kv.Value, rec)) {
    log_.WithError(err).Warn("failed to unmarshal boot timestamp key");
    return true;
  }
  if (!proto::SupportedCapabilities().Include(rec.Capabilities)) {
    log_.WithField("capabilities", rec.Capabilities.ToString())
        .Warn("boot timestamp has unsupported capabilities");
    return true;
  }
  // Copied rather than moved, as rec is still needed for the cache.
  TimestampEvent ev{rec.Capabilities, rec.Time, rec.ClientId, kv.Generation, *node_id};
  if (!eventch_.Send(ctx_, std::optional<TimestampEvent>(std::move(ev)))) return false;
  std::lock_guard<std::mutex> l(mu_);
  cache_.insert_or_assign(*node_id, cacheEntry{std::move(rec.Capabilities), rec.Time,
                                               std::move(rec.ClientId), kv.Generation});
  return true;
}

void TimestampWatcher::Run(std::vector<keyvalue::KeyValue> listing,
                           base::Chan<keyvalue::KeyWatchEvent> events) {
  bool done = false;
  for (const auto& kv : listing) {
    if (!Handle(kv)) {
      done = true;
      break;
    }
  }
  while (!done) {
    base::Select()
        .Done(ctx_, [&] { done = true; })
        .Recv(events,
              [&](std::optional<keyvalue::KeyWatchEvent> ev) {
                // A closed channel gives an empty ev, so that is tested before Type is read.
                if (!ev || ev->Type == keyvalue::WatchError) {
                  // Tell the consumer that watching has failed (unless it is going away).
                  eventch_.Send(ctx_, std::optional<TimestampEvent>());
                  done = true;
                  return;
                }
                if (ev->Type == keyvalue::KeyPut && ev->KV) {
                  if (!Handle(*ev->KV)) done = true;
                  return;
                }
                // Deletions and expiries are not sent on, and the cache keeps the node's last
                // record.
                log_.WithFields({{"key", ev->KV ? ev->KV->Key : std::string()},
                                 {"event", EventName(ev->Type)}})
                    .Debug("received event for a boot timestamp key");
              })
        .Wait();
  }
  cancel_();
  eventch_.Close();
  w_->Close();
  client_.reset();
  log_.Debug("stop");
}

std::unique_ptr<TimestampWatcher> NewTimestampWatcher(const base::Context& ctx,
                                                      std::shared_ptr<keyvalue::Interface> client) {
  return std::make_unique<TimestampWatcher>(ctx, std::move(client));
}

}  // namespace korvel::boot
