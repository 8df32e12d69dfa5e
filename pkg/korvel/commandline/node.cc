/*
 * Turns store errors into the tool's exit codes and works out which node a command acts on.
 * GetCurrentNode passes load failures through HandleKVError, so a restartable error still reaches
 * the caller as such. ProvideNodeId loads nothing itself and searches the state it is given.
 */
#include "pkg/korvel/commandline/node.h"

#include "pkg/base/text.h"
#include "pkg/keyvalue/error.h"
#include "pkg/korvel/commandline/clierror/clierror.h"
#include "pkg/korvel/kvclient/cluster/state.h"
#include "pkg/logging/logger.h"

namespace korvel::commandline {

base::Error HandleKVError(const base::Error& err) {
  // The client's error type must survive here: the runner casts to it to decide on a restart, and
  // a wrapped copy would end the run with code 2.
  if (!err || base::As<keyvalue::Error>(err)) return err;
  return clierror::NewError(2, err.Text());
}

base::Result<globalstate::Node> GetCurrentNode(const base::Context& ctx, keyvalue::Interface& kv) {
  auto state = cluster::LoadState(ctx, kv);
  if (!state) return base::Unexpected(HandleKVError(state.error()));
  auto it = state->Nodes.find(kv.GetNodeId());
  if (it == state->Nodes.end()) {
    return base::Unexpected(clierror::NewErrorf(5, "This node is not registered in cluster {}",
                                                base::Quote(kv.Config().ClusterId())));
  }
  return it->second;
}

base::Result<std::string> ProvideNodeId(const cliflags::NodeAddressFlags& flags,
                                        const globalstate::Cluster& state,
                                        keyvalue::Interface& kv) {
  // When both flags are set the id wins and the address is ignored.
  if (!flags.NodeId.empty()) return flags.NodeId;
  if (!flags.NodeIP) return kv.GetNodeId();
  for (const auto& [id, node] : state.Nodes) {
    auto addr = cliflags::IP::Parse(node.Address);
    if (!addr) {
      logging::Entry()
          .WithField("node_ip", node.Address)
          .WithField("node_id", id)
          .Warn("cannot parse node IP address");
      continue;
    }
    if (*addr == *flags.NodeIP) return id;
  }
  return base::Unexpected(
      clierror::NewErrorf(1, "node with IP address {} is not found among registered nodes",
                          base::Quote(flags.NodeIP->Text())));
}

}  // namespace korvel::commandline
