/*
 * Applies a call's options one by one to a KVOperation, then rejects contradictory results; each
 * With function returns a callable that sets one field.
 */
#include "pkg/keyvalue/options.h"

#include "pkg/logging/logger.h"

namespace korvel::keyvalue {

void KVOperation::ApplyOptions(const KVOptions& opts) {
  for (const auto& o : opts) {
    // Calling an empty std::function would throw, so empty options are skipped.
    if (o) o(*this);
  }
  // Both combinations are contradictions in the caller's code, never store conditions.
  if (StorageGeneration != 0 && ItemGeneration != 0) {
    logging::Entry().Panic("both item and storage generation cannot be set simultaneously");
  }
  if (Create && ItemGeneration != 0) {
    logging::Entry().Panic("a key cannot be created along with ensuring its item generation");
  }
}

KVOption WithPrefix() {
  return [](KVOperation& op) { op.Prefix = true; };
}

KVOption WithItemGeneration(uint64_t generation) {
  return [generation](KVOperation& op) { op.ItemGeneration = generation; };
}

KVOption WithTTL(base::Duration ttl) {
  return [ttl](KVOperation& op) { op.TTL = ttl; };
}

KVOption WithCreate() {
  return [](KVOperation& op) { op.Create = true; };
}

}  // namespace korvel::keyvalue
