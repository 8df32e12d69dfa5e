/*
 * Translates the key-value layer's options into the storage library's request options, and the
 * library's errors, item flags and read results back. convertOptions and convertGetOptions fold
 * their options into a KVOperation and leave the list to convertAppliedOptions, so guards and TTLs
 * are encoded in one place. The functions share no state.
 */
#include <chrono>

#include "marlox-core/qel_io/qelerr/error.h"
#include "pkg/keyvalue/backend/belvarin-kv/internal.h"
#include "pkg/keyvalue/error.h"

namespace korvel::keyvalue::belvarin_kv {

kvstore::OpOpts convertAppliedOptions(const KVOperation& op) {
  kvstore::OpOpts out;
  if (op.Prefix) out.push_back(kvstore::WithPrefix());
  // Zero means unset for both generations, so a guard on generation 0 cannot be expressed through
  // these options.
  if (op.StorageGeneration != 0) out.push_back(kvstore::WithStorageGeneration(op.StorageGeneration));
  if (op.ItemGeneration != 0) out.push_back(kvstore::WithItemGeneration(op.ItemGeneration));
  if (op.TTL != base::Duration::zero()) {
    out.push_back(kvstore::WithTTL(std::chrono::duration_cast<std::chrono::seconds>(op.TTL)));
  }
  if (op.ExpireOnMasterChange) out.push_back(kvstore::WithItemFlags(kvstore::ItemFlagExpireOnMasterChange));
  return out;
}

kvstore::OpOpts convertOptions(const KVOptions& opts) {
  KVOperation op;
  op.ApplyOptions(opts);
  return convertAppliedOptions(op);
}

GetRequest convertGetOptions(std::string_view key, const KVOptions& opts) {
  KVOperation op;
  op.ApplyOptions(opts);
  GetRequest r;
  r.prefix = op.Prefix;
  if (op.Prefix && key.empty()) {
    r.key = std::string(1, '\0');
    // Cleared so that convertAppliedOptions does not add WithPrefix beside WithFromKey. r.prefix
    // was copied earlier and still tells the caller that a range was asked for.
    op.Prefix = false;
    r.opts = convertAppliedOptions(op);
    r.opts.push_back(kvstore::WithFromKey());
    return r;
  }
  r.key = std::string(key);
  r.opts = convertAppliedOptions(op);
  return r;
}

base::Error classify(base::Error err) {
  // The cast looks only at the value err itself holds; a null result means another kind of error,
  // which passes through.
  const auto* q = dynamic_cast<const qel_io::qelerr::Error*>(err.Value());
  if (!q) return err;
  switch (q->Code()) {
    case 4:
    case 10:
    case 12:
    case 200:
      return keyvalue::NewRestartError(std::move(err));
    default:
      return err;
  }
}

KeyWatchEventType eventType(kvstore::ItemFlag f) {
  if (f & kvstore::ItemFlagExpired) return KeyExpired;
  if (f & kvstore::ItemFlagDeleted) return KeyDeleted;
  return KeyPut;
}

RangeResult toRangeResult(const kvstore::GetResponse& r) {
  RangeResult out{r.StorageGeneration, {}};
  out.Kvs.reserve(r.KVs.size());
  for (const auto& kv : r.KVs) out.Kvs.push_back(KeyValue{kv.Generation, kv.Key, kv.Value, kv.TTL, {}});
  return out;
}

// The null test comes first, so success is never taken for an absent key.
bool isNotFound(const base::Error& err) { return err && qel_io::qelerr::CodeOf(err) == 8u; }

}  // namespace korvel::keyvalue::belvarin_kv
