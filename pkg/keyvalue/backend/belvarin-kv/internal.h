// What the backend's pieces share: option conversion into request options, the
// classification of library errors, and the component names. Thread-safe (pure).
#pragma once

#include <string>
#include <utility>

#include "marlox-core/kvstore/kvstore.h"
#include "pkg/base/error.h"
#include "pkg/keyvalue/key_value.h"
#include "pkg/keyvalue/options.h"

namespace korvel::keyvalue::belvarin_kv {

// The request options of an applied operation, in a fixed order: range, storage guard,
// item guard, TTL in whole seconds (the fraction dropped), expire-on-master-change.
kvstore::OpOpts convertAppliedOptions(const KVOperation& op);
kvstore::OpOpts convertOptions(const KVOptions& opts);
// The request key and options of a read or watch. The empty key with WithPrefix is the
// whole store: one zero byte and a range without end.
struct GetRequest {
  std::string key;
  kvstore::OpOpts opts;
  bool prefix = false;
};
GetRequest convertGetOptions(std::string_view key, const KVOptions& opts);

// A bare library error with a restart code (4, 10, 12, 200) becomes keyvalue::Error with
// the restart flag and the same text; everything else is returned unchanged.
base::Error classify(base::Error err);

// The event type of a watched item: expired (bit 0) before deleted (bit 2), else a put.
KeyWatchEventType eventType(kvstore::ItemFlag flags);

// A read as the client reports it: items in read order, their flags dropped.
RangeResult toRangeResult(const kvstore::GetResponse& r);

// The library's not-found code: an absent key, not a failure, for reads.
bool isNotFound(const base::Error& err);

}  // namespace korvel::keyvalue::belvarin_kv
