// Services the tool's commands share: the classification of store errors for the runner,
// the local node's record, and the node a command works on. Callable from the runner's task.
#pragma once

#include <string>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/keyvalue/interface.h"
#include "pkg/korvel/commandline/cliflags/cliflags.h"
#include "pkg/korvel/globalstate/cluster.h"
#include "pkg/korvel/globalstate/node.h"

namespace korvel::commandline {

// A key-value client error stays as it is (the runner may restart on it); any other error
// becomes exit code 2 with its text.
base::Error HandleKVError(const base::Error& err);

// The local node's record in the cluster state; 5 when the node is not registered.
base::Result<globalstate::Node> GetCurrentNode(const base::Context& ctx, keyvalue::Interface& kv);

// --node-id as given (not looked up), else the local node without --node-ip, else a registered
// node whose address equals --node-ip (an IPv4 address equals its IPv4-in-IPv6 form; an
// address that does not parse is skipped with a warning); none: 1.
base::Result<std::string> ProvideNodeId(const cliflags::NodeAddressFlags& flags,
                                        const globalstate::Cluster& state, keyvalue::Interface& kv);

}  // namespace korvel::commandline
