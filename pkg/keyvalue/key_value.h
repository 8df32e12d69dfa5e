// The records that cross the key-value client: one item (KeyValue), the answer of a read
// (RangeResult) and a watch event (KeyWatchEvent). Generations are storage generations:
// one 64-bit counter advanced by every change; an item carries the generation of its last
// change; 0 never names a real change. Plain values; thread-compatible.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/time.h"
#include "pkg/keyvalue/options.h"

namespace korvel::keyvalue {

// Value bytes (not text: records are compressed). Readers do not change them.
using Bytes = std::string;

// One item, or one element of a multi-key write.
struct KeyValue {
  // Item generation in read results and events; in a multi-key write the item-generation
  // guard (0 = none).
  uint64_t Generation = 0;
  std::string Key;
  Bytes Value;
  base::Duration TTL{0};  // 0 = none
  // Per-item options of a multi-key write.
  KVOptions Ops;
};

// The answer of a read.
struct RangeResult {
  // Storage generation at which the read was taken.
  uint64_t Generation = 0;
  // The items found, in no order the contract promises; empty when nothing matched.
  std::vector<KeyValue> Kvs;

  // Orders Kvs by item generation, ascending; equal generations keep their order.
  void Sort();
};

enum KeyWatchEventType : uint32_t {
  KeyDeleted = 0,
  KeyPut = 1,
  KeyExpired = 2,
  WatchError = 3,
};

// "KeyDeleted", "KeyPut", "KeyExpired", "WatchError"; "Unknown" for any other value.
std::string_view Text(KeyWatchEventType t);

// KeyPut carries the new item; KeyDeleted and KeyExpired carry the key and the generation
// of the change; WatchError carries the error that ended the watch (nothing follows it).
struct KeyWatchEvent {
  KeyWatchEventType Type = KeyDeleted;
  std::optional<KeyValue> KV;  // absent for WatchError
  base::Error Error;           // set for WatchError only
};

}  // namespace korvel::keyvalue
