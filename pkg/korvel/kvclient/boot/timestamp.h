// Boot timestamps: one record per node under "/ha/korvel/members/boot/<node id>" saying
// when the node's daemon first saw itself running after an operating-system boot and with
// which storage client id. The node writes its own once per boot (PutTimestamp), the agent
// reads its own (GetTimestamp) to recognise requests older than the current boot, and the
// master follows all of them through a TimestampWatcher.
// GetTimestamp and PutNodeTimestamp have no state and may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/time.h"
#include "pkg/keyvalue/interface.h"
#include "pkg/korvel/proto/capabilities.h"

namespace korvel::boot {

// A valid boot timestamp: the record's fields, the item generation of its key and the node
// id taken from the key.
struct TimestampEvent {
  proto::Capabilities Capabilities;
  base::Time Time;
  std::string ClientId;
  uint64_t Generation = 0;
  std::string NodeId;

  bool operator==(const TimestampEvent&) const = default;
};

// The own node's boot timestamp; nothing when there is none, or when it names a capability
// this build does not support (logged); an error when the read fails or the record cannot
// be decoded (logged).
base::Result<std::optional<TimestampEvent>> GetTimestamp(const base::Context& ctx,
                                                         keyvalue::Interface& client);

// Writes the node's record, stamped with the cluster's capabilities (the cluster state is
// loaded for them) and the current moment of the clock.
base::Error PutNodeTimestamp(const base::Context& ctx, keyvalue::Interface& client,
                             const std::string& node_id, const std::string& client_id,
                             base::Clock& clock = base::SystemClock());
// PutNodeTimestamp for the client's own node.
base::Error PutTimestamp(const base::Context& ctx, keyvalue::Interface& client,
                         const std::string& client_id, base::Clock& clock = base::SystemClock());

}  // namespace korvel::boot
