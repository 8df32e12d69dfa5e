// AggregatedState: the tool's view of the cluster, assembled from three reads of the store
// (the cluster state, the heartbeat keys and the metadata servers' leader) and printed by
// `stat` (text, JSON, XML) and drawn by `top`. Its members mirror the JSON form: the
// cluster's name, its nodes with their resources, annotations, addresses, statuses and
// suspend tokens, the broken resources, the transition table, the lockout, the master's and
// the local node's ids.
// The resource tables (GroupResources, FilteredTable, NodesTable) leave out resource names
// that have no type part (no hyphen, or nothing before it); the JSON form keeps them.
// A record is built fresh for each use and not changed afterwards, except that FilteredTable
// sorts the lists of the GroupedResources it is called on, which each caller makes for
// itself. Plain values; thread-compatible.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/heartbeat/event.h"
#include "pkg/keyvalue/interface.h"
#include "pkg/korvel/globalstate/cluster.h"
#include "pkg/korvel/proto/annotations.h"
#include "pkg/korvel/proto/cluster_state.h"
#include "pkg/korvel/proto/resource.h"

namespace korvel::stat {

// A resource as the view shows it: priority, path and the broken mark ("msg", "timestamp",
// "delete_on_relocation_failure"), the same members as the stored resource.
using resource = proto::ClusterResource;
using broken = proto::Broken;
using resources = std::map<std::string, resource>;

inline constexpr std::string_view kStatusActive = "Active";
inline constexpr std::string_view kStatusInactive = "Inactive";
inline constexpr std::string_view kStatusPending = "Pending";
inline constexpr std::string_view kStatusSuspended = "Suspended";

struct NodeState {
  stat::resources Resources;       // "resources", left out when empty
  proto::Annotations Annotations;  // "annotations", left out when empty
  std::string Address;             // "address", left out when empty
  std::string Status;              // "status": Active, Inactive, Pending, Suspended
  std::vector<proto::NodeSuspendToken> SuspendTokens;  // "suspend_tokens", left out when empty
};

struct lockoutState {
  std::string Type;  // "type": "none", "soft" or "hard"; left out when empty
};

struct clusterState {
  std::map<std::string, NodeState> Nodes;  // "nodes", by node id; left out when empty
  stat::resources Broken;                  // "broken"; left out when empty
  // "transition": target node id -> source node id (or "broken") -> resource name.
  proto::StoredTransition Transition;
  lockoutState Lockout;  // "lockout", always written
};

// Bits of ResourceFlags.
enum ResourceFlags : uint32_t {
  kResourceOnNode = 1,
  kResourceBroken = 2,
  kResourceInTransit = 4,
};

// One row of the resource tables.
struct Resource {
  std::string Id;  // the name without its type part
  std::string NodeAddress;
  std::string NodeId;
  int64_t Priority = 0;
  uint32_t Flags = 0;  // ResourceFlags

  // "B" when broken, else a blank; then "T" when in transit, else a blank.
  std::string Marks() const;
};

// Upper-case resource type -> its entries.
class GroupedResources : public std::map<std::string, std::vector<Resource>> {
 public:
  // The number of entries over all groups.
  size_t Total() const;
  // [type, marks, id, owner address, owner id, priority] for every entry whose flags share a
  // bit with mask: types in ascending byte order, entries by id in ascending byte order. The
  // sort is stable and reorders the groups' lists in place.
  std::vector<std::array<std::string, 6>> FilteredTable(uint32_t mask);
};

struct AggregatedState {
  std::string Name;     // "name": the storage cluster's name
  clusterState State;   // "status"
  std::string Master;   // "master_node": empty when the leader was not read
  std::string Current;  // "current_node": the local node id

  // Under each resource type: every resource on a node's list (flags 1, owned by that node),
  // every broken resource (flags 2, no owner), every transition entry (flags 4, or 6 when
  // broken, owned by the target node). A resource in transit thus appears twice: on its
  // source node's list and in transit to the target.
  GroupedResources GroupResources() const;
  // "*" when nodeId is Current, else a blank; then "M" when it is Master, else a blank.
  std::string GetNodeMarks(std::string_view nodeId) const;
  // One row per node in ascending id order: [marks, address, status, id, roles, summary].
  std::vector<std::array<std::string, 6>> NodesTable() const;

  // The aligned text form; every line ends with a line feed.
  base::Result<std::string> ToString() const;
  // The compact JSON form.
  base::Result<std::string> ToJSON() const;
};

// The XML form.
base::Result<std::string> getXMLStats(const AggregatedState& s);

// Type -> number of the names that have a type.
std::map<std::string, uint64_t> GetResourcesSummary(const resources& rs);

// The view of a loaded state: the name and the local node id come from the client, the
// master from the argument, every node's status from its own status and the heartbeat map
// (Ok: Active, otherwise Inactive; pending and suspended nodes show as such whatever their
// heartbeat).
AggregatedState makeAggregatedState(keyvalue::Interface& client, std::string master,
                                    const globalstate::Cluster& state,
                                    const std::map<std::string, heartbeat::Status>& heartbeats);

// Reads the cluster state and the heartbeat keys (their failures are returned as the store
// gave them, for the caller to classify) and the leader (a failure is logged and leaves the
// master empty), and makes the view.
base::Result<AggregatedState> ProduceAggregatedState(const base::Context& ctx,
                                                     keyvalue::Interface& client);

}  // namespace korvel::stat
