/*
 * Builds a node's annotation request in one of two shapes, chosen by the cluster's capabilities;
 * UpdateRoles is SetAnnotation with the key fixed.
 */
#include "pkg/korvel/commandline/roleutil/roleutil.h"

#include "pkg/korvel/commandline/clierror/clierror.h"

namespace korvel::commandline::roleutil {

base::Error SetAnnotation(proto::NodeSetAnnotations& payload, const std::string& nodeId,
                          std::string_view name, const std::string& value,
                          const globalstate::Cluster& state) {
  auto node = state.Nodes.find(nodeId);
  if (node == state.Nodes.end()) {
    return clierror::NewErrorf(1, "node {} is not registered", nodeId);
  }
  const proto::Annotations& current = node->second.Annotations;
  const std::string key(name);
  if (state.Capabilities.Contain(proto::kCapObNsag)) {
    auto it = current.find(key);
    // An annotation the node does not have yet is guarded by the empty string.
    payload.Guard = {{key, it == current.end() ? "" : it->second}};
    payload.Annotations = {};
  } else {
    // With a=1 and b=2 on the node, setting b to 3 sends a=1 and b=3; sending b alone would drop
    // a.
    payload.Annotations = current.Clone();
  }
  payload.Annotations[key] = value;
  payload.NodeId = nodeId;
  return nullptr;
}

base::Error UpdateRoles(proto::NodeSetAnnotations& payload, const std::string& nodeId,
                        const std::string& roles, const globalstate::Cluster& state) {
  return SetAnnotation(payload, nodeId, proto::kAnnotationNodeRoles, roles, state);
}

}  // namespace korvel::commandline::roleutil
