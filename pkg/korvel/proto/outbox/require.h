// Require: the preconditions of an outbox request against a cluster state and the node that
// sends it: node registration and status, resource registration and uniqueness, announced
// capabilities, suspend tokens and the resource-list version guard. The first failing rule
// is returned: an outbox::Error for the coded refusals (codes 1 to 6), a plain error for the
// others. A message without the payload of its type is refused as malformed, so the tool may
// call Require without Validate.
// Pure: it reads the message and the state and changes nothing. The caller keeps the state
// unchanged during the call (the master holds it for modification, the tool owns its copy).
#pragma once

#include <string_view>

#include "pkg/base/error.h"
#include "pkg/korvel/globalstate/cluster.h"
#include "pkg/korvel/proto/outbox_message.h"

namespace korvel::outbox {

// sender: the node whose outbox holds the message (the master) or the node the tool runs on.
base::Error Require(const proto::OutboxMessage& msg, std::string_view sender,
                    const globalstate::Cluster& cluster);

}  // namespace korvel::outbox
