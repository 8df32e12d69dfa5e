// Call options of the key-value client. A KVOption is an open callable that edits a
// KVOperation; every backend operation starts from an empty KVOperation and applies the
// caller's options with ApplyOptions, so the conflict rules below hold for every call.
// Plain values; ApplyOptions is pure apart from aborting on a caller's programming error.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "pkg/base/time.h"

namespace korvel::keyvalue {

struct KVOperation;

// An option edits the applied form. Tests and backends may pass their own (no option below
// sets StorageGeneration or ExpireOnMasterChange, yet watches honour the former).
using KVOption = std::function<void(KVOperation&)>;
using KVOptions = std::vector<KVOption>;

// The applied options of one call. Generation 0 means "none" everywhere.
struct KVOperation {
  // The key is a prefix: every key that begins with it; the empty prefix is the whole store.
  bool Prefix = false;
  // Reads and watches: changes newer than this storage generation.
  uint64_t StorageGeneration = 0;
  // Writes and deletions: act only while the stored item has this generation.
  uint64_t ItemGeneration = 0;
  // Writes: time to live of the item; 0 = none.
  base::Duration TTL{0};
  // Writes: the store drops the item when the metadata-server leader changes.
  bool ExpireOnMasterChange = false;
  // Writes: only when the key does not exist.
  bool Create = false;

  // Applies opts in order (a later one overrides an earlier one), then aborts the process
  // when the result combines an item generation with a storage generation or with Create.
  void ApplyOptions(const KVOptions& opts);
};

KVOption WithPrefix();
KVOption WithItemGeneration(uint64_t generation);
KVOption WithTTL(base::Duration ttl);
KVOption WithCreate();

}  // namespace korvel::keyvalue
