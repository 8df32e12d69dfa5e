/*
 * Derives the cluster's capabilities from its nodes and builds the empty cluster.
 */
#include "pkg/korvel/globalstate/cluster.h"

namespace korvel::globalstate {

void Cluster::UpdateCapabilities() {
  if (Nodes.empty()) {
    Capabilities = proto::BaseCapabilities();
    return;
  }
  proto::Capabilities result;
  bool first = true;
  for (const auto& [id, node] : Nodes) {
    proto::Capabilities announced = node.Annotations.GetCapabilities();
    // The first list is taken whole, as intersecting with the empty start would leave nothing.
    result = first ? std::move(announced) : result.Intersection(announced);
    first = false;
  }
  if (result.Contain(proto::kCapObRlg)) {
    for (auto& [id, node] : Nodes) {
      // Only 0 is raised: 0 becomes 1, 7 stays 7.
      if (node.Resources.Version == 0) node.Resources.Version = 1;
    }
  }
  Capabilities = std::move(result);
}

Cluster NewCluster() {
  Cluster c;
  c.Capabilities = proto::BaseCapabilities();
  c.Lockout = proto::kLockoutNone;
  return c;
}

}  // namespace korvel::globalstate
