// The store item of an outbox message that an agent request builds: stamped with the
// entries of this build's capabilities that the cluster state just loaded also lists, under
// a fresh message id in the own node's outbox. The item is returned, not written.
// Callable from any task.
#pragma once

#include <string>

#include "pkg/base/context.h"
#include "pkg/keyvalue/interface.h"
#include "pkg/korvel/globalstate/cluster.h"
#include "pkg/korvel/proto/outbox_message.h"

namespace korvel::monitor {

base::Result<keyvalue::KeyValue> prepareAgentOutboxItem(const globalstate::Cluster& state,
                                                        proto::OutboxMessage msg,
                                                        const std::string& node_id);

// The JSON text of a payload for the `request_contents` and `message` log fields.
template <typename T>
std::string payloadText(const T& payload);

}  // namespace korvel::monitor
