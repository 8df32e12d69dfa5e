// Expect: whether a reloaded cluster state shows the effect that an outbox request promises.
// The master deletes a request's key both after applying and after refusing it, so the tool
// reads the outcome from the state. A node the check needs that is not registered makes it
// false; a type without a promised effect is never true. Pure.
#pragma once

#include <string_view>

#include "pkg/korvel/globalstate/cluster.h"
#include "pkg/korvel/proto/outbox_message.h"

namespace korvel::outbox {

// local: the node id of the tool's store client.
bool Expect(const proto::OutboxMessage& msg, std::string_view local,
            const globalstate::Cluster& state);

}  // namespace korvel::outbox
