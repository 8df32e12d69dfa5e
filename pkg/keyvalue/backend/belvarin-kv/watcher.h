// The backend's key watcher and keepalive over the request layer.
//
// watcher: one watch stream translated into KeyWatchEvents by one task: KeyPut, KeyDeleted
// or KeyExpired from the item flags, at most one WatchError, always the last. Failed
// attempts are logged and retried by the stream; only its end reaches the reader. Close
// may be called from any task and returns once the task ended.
//
// keepalive: refreshes a key every third of its TTL (1s at least) with a keep-alive
// guarded by the generation it last saw; SetTTL rewrites the value read at creation with
// the new TTL under the same guard, so another writer's value is never overwritten. The
// first failure ends the task and waits in Error(). SetTTL after that end fails at once.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "marlox-core/kvstore/kvstore.h"
#include "pkg/base/clock.h"
#include "pkg/keyvalue/interface.h"
#include "pkg/logging/logger.h"

namespace korvel::keyvalue::belvarin_kv {

class watcher : public keyvalue::Watcher {
 public:
  watcher(const base::Context& ctx, kvstore::Client* client);
  ~watcher() override { Close(); }

  base::Chan<KeyWatchEvent> Watch(std::string_view key, const KVOptions& opts = {}) override;
  base::Result<GetAndWatchResult> GetAndWatch(std::string_view key,
                                              const KVOptions& opts = {}) override;
  void Close() override;

 private:
  kvstore::OpOpt handleError() const;
  base::Chan<KeyWatchEvent> startTask(kvstore::WatchChan w, kvstore::StopFunc stop);
  void run(base::Chan<KeyWatchEvent> out);

  const base::Context ctx_;
  kvstore::Client* const client_;
  const logging::Entry log_;
  base::Context done_;  // ends at Close
  base::CancelFunc close_;
  // Written before the task starts; then the task's own.
  kvstore::WatchChan w_;
  kvstore::StopFunc stop_;
  std::string key_;
  std::jthread task_;
};

base::Result<std::unique_ptr<keyvalue::Keepalive>> NewKeepalive(const base::Context& ctx,
                                                                kvstore::Client* client,
                                                                std::string_view key,
                                                                base::Duration ttl,
                                                                base::Clock& clock);

// The refresh period of a TTL: a third of it, 1s when that is not positive.
base::Duration refreshPeriod(base::Duration ttl);

}  // namespace korvel::keyvalue::belvarin_kv
