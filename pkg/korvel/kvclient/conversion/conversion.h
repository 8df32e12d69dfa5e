// Conversion between the stored cluster state (proto) and the in-memory one (globalstate),
// and the two outbox messages built from in-memory resources. Every result is a fresh copy
// that shares nothing with its input. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "pkg/korvel/globalstate/cluster.h"
#include "pkg/korvel/proto/cluster_state.h"
#include "pkg/korvel/proto/outbox_message.h"

namespace korvel::conversion {

// The capabilities are taken unchanged (an empty list stays empty), each node's resource-list
// version is the stored resources_version, and the lockout type is taken when stored.
globalstate::Cluster MakeRuntimeCluster(const proto::ClusterState& s);
// resources_version is written only while the cluster's capabilities contain "ob:rlg";
// lockout is always written.
proto::ClusterState MakeStoredCluster(const globalstate::Cluster& c);

// An empty stored status becomes "ok"; the resource-list version stays 0.
globalstate::Node MakeRuntimeNode(const proto::ClusterNode& n);
// The status is copied unchanged; resources_version stays 0.
proto::ClusterNode MakeStoredNode(const globalstate::Node& n);

globalstate::Transition MakeRuntimeTransition(const proto::StoredTransition& t);
proto::StoredTransition MakeStoredTransition(const globalstate::Transition& t);

globalstate::Resource MakeRuntimeResource(const proto::ClusterResource& r);
globalstate::ResourceMap MakeRuntimeResources(const proto::ClusterResources& rs);
proto::ClusterResource MakeStoredResource(const globalstate::Resource& r);
proto::ClusterResources MakeStoredResources(const globalstate::ResourceMap& rs);

// A "resource_list" message stamped with the supported capabilities the cluster has.
proto::OutboxMessage NewResourceListMessage(const proto::Capabilities& cluster_caps,
                                            uint64_t version_guard,
                                            const globalstate::ResourceMap& resources);
// A "node_join" message stamped with the supported capabilities the cluster has.
proto::OutboxMessage NewNodeJoinMessage(const proto::Capabilities& cluster_caps,
                                        const globalstate::ResourceMap& resources,
                                        const proto::Annotations& annotations,
                                        const std::string& node_address);

}  // namespace korvel::conversion
