// TimestampWatcher: follows every node's boot timestamp. WatchAll reads all records under
// "/ha/korvel/members/boot" and watches them from that read on; each valid record (a key
// ending in an alphanumeric node id, decodable, with supported capabilities) is sent as an
// event on an unbuffered channel, the listing first in ascending item generation, and is
// then cached per node. A failed watch is reported by one empty event (nullopt), after
// which the channel is closed; after Close or the end of the parent context the channel is
// only closed. Deletions and expiries leave the cached entry in place.
// Threads: one task sends the events and alone writes the cache; its consumer reads Chan.
// Get may be called from any thread. WatchAll and Close are called by the owner.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/chan.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/keyvalue/interface.h"
#include "pkg/korvel/kvclient/boot/timestamp.h"
#include "pkg/logging/logger.h"

namespace korvel::boot {

// The cached record of one node.
struct cacheEntry {
  proto::Capabilities Capabilities;
  base::Time Time;
  std::string ClientId;
  uint64_t Generation = 0;
};

class TimestampWatcher {
 public:
  // Not yet watching; logs the component's "init" record.
  TimestampWatcher(const base::Context& ctx, std::shared_ptr<keyvalue::Interface> client);
  ~TimestampWatcher();
  TimestampWatcher(const TimestampWatcher&) = delete;
  TimestampWatcher& operator=(const TimestampWatcher&) = delete;

  // Starts watching; an error when the watch cannot be set up (nothing then runs).
  base::Error WatchAll();
  // The events; nullopt is the empty event of a failed watch.
  base::Chan<std::optional<TimestampEvent>> Chan() const { return eventch_; }
  // A copy of the node's cached event, or nothing.
  std::optional<TimestampEvent> Get(const std::string& node_id) const;
  // Cancels the watcher and waits for its task.
  void Close();

 private:
  void Run(std::vector<keyvalue::KeyValue> listing, base::Chan<keyvalue::KeyWatchEvent> events);
  // Sends one item's event and caches it; false when the send was abandoned.
  bool Handle(const keyvalue::KeyValue& kv);

  const logging::Entry log_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  const base::Chan<std::optional<TimestampEvent>> eventch_{0};
  std::shared_ptr<keyvalue::Interface> client_;  // the task drops it on its way out
  std::unique_ptr<keyvalue::Watcher> w_;         // used by the task alone once it runs

  // mu_ guards cache_.
  mutable std::mutex mu_;
  std::map<std::string, cacheEntry> cache_;

  std::jthread task_;
};

std::unique_ptr<TimestampWatcher> NewTimestampWatcher(const base::Context& ctx,
                                                      std::shared_ptr<keyvalue::Interface> client);

}  // namespace korvel::boot
