// fake::KV: the in-memory store half of the in-memory client. Items carry storage and item
// generations; deleted and expired items stay as tombstones (reads skip them, catch-up
// watches report them); nothing expires by itself: TTLs are recorded and Expire() plays an
// expiry. Failures of its own: "key already exists", "stored generation (%d) differs from
// the provided one (%d)" and, for deletions, "stored e generation (%d) differs from the
// provided one (%d)"; they leave the store and the generation unchanged. Deleting a
// missing key is no error; WithPrefix does not widen a deletion.
//
// Watches: every change is queued for each matching watcher while the store lock is held,
// so a watcher sees each key's changes in generation order, and GetAndWatch reads and
// registers in one step (nothing missed, nothing twice). Each started watcher owns a pump
// thread that moves its queue into its 32-slot channel: writers never wait for readers.
// The pump is joined by the watcher's Close (or destruction) or by this store's destruction.
// Thread-safe; a watcher belongs to the task that made it.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "pkg/keyvalue/interface.h"

namespace korvel::keyvalue::fake {

class KV : public keyvalue::KV {
 public:
  KV();
  ~KV() override;
  KV(const KV&) = delete;
  KV& operator=(const KV&) = delete;

  base::Error Delete(const base::Context& ctx, std::string_view key,
                     const KVOptions& opts = {}) override;
  base::Result<RangeResult> Get(const base::Context& ctx, std::string_view key,
                                const KVOptions& opts = {}) override;
  // A keepalive that does nothing; fails only when ctx has ended.
  base::Result<std::unique_ptr<Keepalive>> NewKeepalive(const base::Context& ctx,
                                                        std::string_view key,
                                                        base::Duration ttl) override;
  // The context is not used.
  std::unique_ptr<Watcher> NewWatcher(const base::Context& ctx) override;
  base::Error Put(const base::Context& ctx, std::string_view key, Bytes value,
                  const KVOptions& opts = {}) override;

  // Plays the expiry of the key (live or tombstone): a new generation and KeyExpired.
  void Expire(std::string_view key);
  // The current storage generation.
  uint64_t Generation() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace korvel::keyvalue::fake
