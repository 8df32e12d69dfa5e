// UpdateRoles: fills the annotation request that sets a node's "node-roles". With guarded
// annotation patches ("ob:nsag") the request holds only the new value, guarded by the value
// seen, so the master refuses it when another change came first; without them it holds a
// copy of all the node's annotations, which replaces them whole. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/korvel/globalstate/cluster.h"
#include "pkg/korvel/proto/outbox_message.h"

namespace korvel::commandline::roleutil {

// Sets one annotation of the node that way; 1 "node %s is not registered" when the state does
// not hold the node.
base::Error SetAnnotation(proto::NodeSetAnnotations& payload, const std::string& nodeId,
                          std::string_view key, const std::string& value,
                          const globalstate::Cluster& state);

// SetAnnotation of "node-roles".
base::Error UpdateRoles(proto::NodeSetAnnotations& payload, const std::string& nodeId,
                        const std::string& roles, const globalstate::Cluster& state);

}  // namespace korvel::commandline::roleutil
