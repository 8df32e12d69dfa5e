// The key-value client: the one way every part of both programs reaches the storage
// cluster's replicated store. Interface = KV (items and watches) + Membership (metadata
// servers) + identity and life cycle. Backends: the storage-cluster client and the
// in-memory store (backend/fake); clients are made by client::NewFromConfig and shared as
// std::shared_ptr<Interface>.
//
// Contract every backend meets:
//  - Every operation that takes a context fails with the context's error once it ended.
//  - Options are applied with KVOperation::ApplyOptions (conflicts abort the process).
//  - Get: the key's item (zero or one), or with WithPrefix every item under the prefix, in
//    no promised order (RangeResult::Sort orders by generation). A missing key is no error.
//  - Put advances the storage generation, the item takes the new one. WithCreate fails when
//    the key exists, WithItemGeneration(g) when it exists with another generation; WithTTL
//    makes it expire (reported as KeyExpired) unless written or refreshed within the TTL.
//  - Delete removes the item and advances the generation; WithItemGeneration guards it.
//    Deleting a missing key: the storage backend fails (not found), the in-memory one not.
//  - Failures that need a new client are keyvalue::Error with NeedsRestart(); others reach
//    callers as the backend made them.
//  - A Watcher serves one watch (make a new one per watch). Watch delivers the changes after
//    the call; GetAndWatch reads and delivers every change after the read's generation, none
//    missed, none twice. Events of one key come in the order of its changes. Delivery waits
//    for the reader, so the owner keeps reading. After a WatchError nothing follows.
//    Close() ends the watch and returns once delivery stopped; unread events are dropped and
//    the channel is not closed.
//  - MemberWatcher: Watch() starts it (fails when the first read fails); the first event is
//    the current membership, then one per change; Error() delivers the failure that ended it.
//  - Config() returns a copy of the settings the client was built from.
//  - Close() releases the client; it is not used afterwards.
// Threads: an Interface is shared by many tasks and every operation may be called from
// several at once. A Watcher, MemberWatcher or Keepalive belongs to the task that made it.
// Default option arguments are the same `{}` on every declaration and override.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/chan.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/time.h"
#include "pkg/keyvalue/config/backend.h"
#include "pkg/keyvalue/error.h"
#include "pkg/keyvalue/key_value.h"
#include "pkg/keyvalue/member.h"
#include "pkg/keyvalue/options.h"

namespace korvel::keyvalue {

// Keeps an existing item alive by refreshing it every third of its TTL.
class Keepalive {
 public:
  virtual ~Keepalive() = default;
  // Capacity 1: the first failure, after which the keepalive has stopped.
  virtual base::Chan<base::Error> Error() = 0;
  virtual base::Error SetTTL(base::Duration ttl) = 0;
  virtual void Stop() = 0;
};

struct GetAndWatchResult {
  RangeResult Result;                // the read
  base::Chan<KeyWatchEvent> Events;  // every change after Result.Generation
};

// One key or prefix watch.
class Watcher {
 public:
  virtual ~Watcher() = default;
  virtual void Close() = 0;
  // The read fails: its error and no channel.
  virtual base::Result<GetAndWatchResult> GetAndWatch(std::string_view key,
                                                      const KVOptions& opts = {}) = 0;
  virtual base::Chan<KeyWatchEvent> Watch(std::string_view key, const KVOptions& opts = {}) = 0;
};

// The metadata servers' membership.
class MemberWatcher {
 public:
  virtual ~MemberWatcher() = default;
  virtual base::Chan<MemberEvent> Chan() = 0;
  virtual void Close() = 0;
  virtual base::Chan<base::Error> Error() = 0;
  virtual base::Error Watch() = 0;
};

class KV {
 public:
  virtual ~KV() = default;
  virtual base::Error Delete(const base::Context& ctx, std::string_view key,
                             const KVOptions& opts = {}) = 0;
  virtual base::Result<RangeResult> Get(const base::Context& ctx, std::string_view key,
                                        const KVOptions& opts = {}) = 0;
  virtual base::Result<std::unique_ptr<Keepalive>> NewKeepalive(const base::Context& ctx,
                                                                std::string_view key,
                                                                base::Duration ttl) = 0;
  virtual std::unique_ptr<Watcher> NewWatcher(const base::Context& ctx) = 0;
  virtual base::Error Put(const base::Context& ctx, std::string_view key, Bytes value,
                          const KVOptions& opts = {}) = 0;
};

class Membership {
 public:
  virtual ~Membership() = default;
  // The leading server's node id and the epoch generation; also the cheap probe of whether
  // the store answers.
  virtual base::Result<keyvalue::ClusterStatus> ClusterStatus(const base::Context& ctx) = 0;
  virtual std::unique_ptr<MemberWatcher> NewMemberWatcher(const base::Context& ctx) = 0;
};

class Interface : public KV, public Membership {
 public:
  virtual void Close() = 0;
  virtual config::Backend Config() = 0;
  // The host part of the local address of the store connection; empty when unknown.
  virtual std::string GetNodeAddress() = 0;
  // The local node's id (16 lower-case hexadecimal digits for the storage backend).
  virtual std::string GetNodeId() = 0;
};

// Optional: all items in one atomic request, all or nothing. Ask a client with
// dynamic_cast<MultipleOps*>. PutMultiple honours each item's Generation guard, TTL and
// Ops (WithCreate); DeleteMultiple the key and the Generation guard. `opts` apply to the
// request as a whole.
class MultipleOps {
 public:
  virtual ~MultipleOps() = default;
  virtual base::Error DeleteMultiple(const base::Context& ctx, const std::vector<KeyValue>& kvs,
                                     const KVOptions& opts = {}) = 0;
  virtual base::Error PutMultiple(const base::Context& ctx, const std::vector<KeyValue>& kvs,
                                  const KVOptions& opts = {}) = 0;
};

}  // namespace korvel::keyvalue
