/*
 * Reads and writes boot timestamp records in the key-value store. The read fetches the own node's
 * key, decodes it and checks its capabilities before handing out an event. The write loads the
 * cluster state first, builds the record from it, the clock and the client id, and puts it under
 * the node's key.
 */
#include "pkg/korvel/kvclient/boot/timestamp.h"

#include "pkg/korvel/kvclient/boot/key_pattern.h"
#include "pkg/korvel/kvclient/cluster/state.h"
#include "pkg/korvel/kvclient/codec.h"
#include "pkg/korvel/kvclient/keygen.h"
#include "pkg/korvel/kvclient/records.h"
#include "pkg/korvel/proto/boot_timestamp.h"
#include "pkg/logging/component.h"

namespace korvel::boot {

base::Result<std::optional<TimestampEvent>> GetTimestamp(const base::Context& ctx,
                                                         keyvalue::Interface& client) {
  const logging::Entry log = logging::SetParent(PackageLog(), ctx);
  const std::string node_id = client.GetNodeId();
  auto res = client.Get(ctx, kvclient::KeyGen::BootKey(node_id));
  if (!res) return base::Unexpected(res.error());
  // No record is a normal answer, not an error.
  if (res->Kvs.empty()) return std::optional<TimestampEvent>();
  const keyvalue::KeyValue& kv = res->Kvs.front();
  proto::BootTimestamp rec;
  if (base::Error err = kvclient::Unmarshal(kv.Value, rec)) {
    log.WithError(err).Error("failed to unmarshal boot timestamp");
    return base::Unexpected(err);
  }
  // Checked after decoding, as the list is part of the record; unlike a decoding failure it gives
  // an empty answer.
  if (!proto::SupportedCapabilities().Include(rec.Capabilities)) {
    log.WithField("capabilities", rec.Capabilities.ToString())
        .Error("boot timestamp has unsupported capabilities");
    return std::optional<TimestampEvent>();
  }
  return TimestampEvent{std::move(rec.Capabilities), rec.Time, std::move(rec.ClientId),
                        kv.Generation, node_id};
}

base::Error PutNodeTimestamp(const base::Context& ctx, keyvalue::Interface& client,
                             const std::string& node_id, const std::string& client_id,
                             base::Clock& clock) {
  const logging::Entry log = logging::SetParent(PackageLog(), ctx);
  auto state = cluster::LoadState(ctx, client);
  // Without the state there are no capabilities to stamp, so nothing is written.
  if (!state) return state.error();
  proto::BootTimestamp rec;
  // Limited to what this build supports, so its own GetTimestamp will accept the record.
  rec.Capabilities = proto::SupportedCapabilities().Intersection(state->Capabilities);
  // Drops the monotonic reading, which means nothing outside this process.
  rec.Time = clock.Now().StripMono().Local();
  rec.ClientId = client_id;
  auto value = kvclient::Marshal(rec);
  if (!value) {
    log.WithError(value.error()).Error("failed to marshal boot timestamp");
    return value.error();
  }
  return client.Put(ctx, kvclient::KeyGen::BootKey(node_id), std::move(*value));
}

base::Error PutTimestamp(const base::Context& ctx, keyvalue::Interface& client,
                         const std::string& client_id, base::Clock& clock) {
  return PutNodeTimestamp(ctx, client, client.GetNodeId(), client_id, clock);
}

}  // namespace korvel::boot
