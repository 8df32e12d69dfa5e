/*
 * Copies cluster state field by field between the stored records and the in-memory types, and
 * builds two outbox messages from in-memory resources. The cluster functions call the node,
 * transition and resource ones, so a new field has to be added in both directions at its own
 * level. A round trip is not always exact: an empty status and an absent lockout come back as
 * defaults, and resource versions survive only with the right capability.
 */
#include "pkg/korvel/kvclient/conversion/conversion.h"

namespace korvel::conversion {

globalstate::Resource MakeRuntimeResource(const proto::ClusterResource& r) {
  return globalstate::Resource{r.Priority, r.Path, r.Broken};
}

globalstate::ResourceMap MakeRuntimeResources(const proto::ClusterResources& rs) {
  globalstate::ResourceMap out;
  for (const auto& [name, r] : rs) out.emplace(name, MakeRuntimeResource(r));
  return out;
}

proto::ClusterResource MakeStoredResource(const globalstate::Resource& r) {
  return proto::ClusterResource{r.Priority, r.Path, r.Broken};
}

proto::ClusterResources MakeStoredResources(const globalstate::ResourceMap& rs) {
  proto::ClusterResources out;
  for (const auto& [name, r] : rs) out.emplace(name, MakeStoredResource(r));
  return out;
}

// The stored map is keyed by target and then by source, and the result keeps that nesting. The
// target's entry is made before its sources are visited, so a target without sources survives as
// an empty map.
globalstate::Transition MakeRuntimeTransition(const proto::StoredTransition& t) {
  globalstate::Transition out;
  for (const auto& [target, sources] : t) {
    auto& to = out[target];
    for (const auto& [source, resources] : sources) {
      to.emplace(source, MakeRuntimeResources(resources));
    }
  }
  return out;
}

// Mirrors MakeRuntimeTransition, including the kept empty targets.
proto::StoredTransition MakeStoredTransition(const globalstate::Transition& t) {
  proto::StoredTransition out;
  for (const auto& [target, sources] : t) {
    auto& to = out[target];
    for (const auto& [source, resources] : sources) {
      to.emplace(source, MakeStoredResources(resources));
    }
  }
  return out;
}

// The status goes through the builder, which is where an empty one turns into "ok". The remaining
// fields are assigned after Build. ResourcesVersion is not carried over here; MakeRuntimeCluster
// does that.
globalstate::Node MakeRuntimeNode(const proto::ClusterNode& n) {
  globalstate::Node node = globalstate::NewNodeBuilder()
                               .Resources(MakeRuntimeResources(n.Resources))
                               .Address(n.Address)
                               .Status(n.Status)
                               .Build();
  node.PendingClientId = n.PendingClientId;
  node.Annotations = n.Annotations;
  node.SuspendTokens = n.SuspendTokens;
  node.CrashHistory = n.CrashHistory;
  return node;
}

proto::ClusterNode MakeStoredNode(const globalstate::Node& n) {
  proto::ClusterNode out;
  out.Resources = MakeStoredResources(n.Resources.Content);
  out.Annotations = n.Annotations;
  out.Address = n.Address;
  out.Status = n.Status;
  out.PendingClientId = n.PendingClientId;
  out.SuspendTokens = n.SuspendTokens;
  out.CrashHistory = n.CrashHistory;
  return out;
}

// Starts from NewCluster so that members missing from the stored state keep their defaults.
globalstate::Cluster MakeRuntimeCluster(const proto::ClusterState& s) {
  globalstate::Cluster c = globalstate::NewCluster();
  c.Capabilities = s.Capabilities;
  for (const auto& [id, n] : s.Nodes) {
    globalstate::Node node = MakeRuntimeNode(n);
    // Has to be set here, because MakeRuntimeNode leaves the version at 0.
    node.Resources.Version = n.ResourcesVersion;
    c.Nodes.emplace(id, std::move(node));
  }
  c.Broken = MakeRuntimeResources(s.Broken);
  c.Transition = MakeRuntimeTransition(s.Transition);
  // Without a stored lockout, the default from NewCluster stays, which is "none".
  if (s.Lockout) c.Lockout = s.Lockout->Type;
  return c;
}

proto::ClusterState MakeStoredCluster(const globalstate::Cluster& c) {
  proto::ClusterState s;
  s.Capabilities = c.Capabilities;
  // Decided once for the whole cluster. Without the capability, the nodes keep version 0, which
  // the codec leaves out of the JSON, and a later load then starts from 0.
  const bool versions = c.Capabilities.Contain(proto::kCapObRlg);
  for (const auto& [id, n] : c.Nodes) {
    proto::ClusterNode node = MakeStoredNode(n);
    if (versions) node.ResourcesVersion = n.Resources.Version;
    s.Nodes.emplace(id, std::move(node));
  }
  s.Broken = MakeStoredResources(c.Broken);
  s.Transition = MakeStoredTransition(c.Transition);
  s.Lockout = proto::LockoutState{c.Lockout};
  return s;
}

// The intersection drops names that either side lacks: a cluster with "ob:rlg", "xyz" and "basic"
// yields "basic" and "ob:rlg". The version guard is passed on as given.
proto::OutboxMessage NewResourceListMessage(const proto::Capabilities& cluster_caps,
                                            uint64_t version_guard,
                                            const globalstate::ResourceMap& resources) {
  proto::OutboxMessage m;
  m.Capabilities = proto::SupportedCapabilities().Intersection(cluster_caps);
  m.Type = proto::kResourceList;
  m.Data.ResourceList = proto::ResourceList{MakeStoredResources(resources), version_guard};
  return m;
}

// Stamps capabilities in the same way as NewResourceListMessage, but carries no version guard.
proto::OutboxMessage NewNodeJoinMessage(const proto::Capabilities& cluster_caps,
                                        const globalstate::ResourceMap& resources,
                                        const proto::Annotations& annotations,
                                        const std::string& node_address) {
  proto::OutboxMessage m;
  m.Capabilities = proto::SupportedCapabilities().Intersection(cluster_caps);
  m.Type = proto::kNodeJoin;
  m.Data.NodeJoin = proto::NodeJoin{MakeStoredResources(resources), annotations, node_address};
  return m;
}

}  // namespace korvel::conversion
