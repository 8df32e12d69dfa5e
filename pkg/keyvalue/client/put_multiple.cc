/*
 * Chooses at run time between one batch request and a loop of single Puts, in which each item's
 * fields become Put options.
 */
#include "pkg/keyvalue/client/put_multiple.h"

namespace korvel::keyvalue::client {

base::Error PutMultiple(const base::Context& ctx, keyvalue::Interface& client,
                        const std::vector<KeyValue>& items) {
  if (auto* multi = dynamic_cast<MultipleOps*>(&client)) return multi->PutMultiple(ctx, items);
  for (const auto& kv : items) {
    KVOptions opts;
    // Zero means no guard here, and a zero TTL likewise adds no option.
    if (kv.Generation != 0) opts.push_back(WithItemGeneration(kv.Generation));
    if (kv.TTL != base::Duration::zero()) opts.push_back(WithTTL(kv.TTL));
    opts.insert(opts.end(), kv.Ops.begin(), kv.Ops.end());
    if (auto err = client.Put(ctx, kv.Key, kv.Value, opts)) return err;
  }
  return nullptr;
}

}  // namespace korvel::keyvalue::client
