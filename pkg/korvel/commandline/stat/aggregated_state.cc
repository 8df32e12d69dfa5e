/*
 * Builds the view of the cluster and turns it into table rows. ProduceAggregatedState reads the
 * store and hands the results to makeAggregatedState, which converts them into plain values
 * without further reads. From that record GroupResources flattens the three places a resource can
 * be listed into groups by type, which FilteredTable sorts and filters, while NodesTable makes one
 * row per node. Names are split by SplitResourceId, and those without a type are skipped in the
 * tables and counts.
 */
#include "pkg/korvel/commandline/stat/aggregated_state.h"

#include <fmt/format.h>

#include <algorithm>

#include "pkg/heartbeat/list.h"
#include "pkg/korvel/commandline/stat/resources.h"
#include "pkg/korvel/kvclient/cluster/state.h"
#include "pkg/korvel/kvclient/conversion/conversion.h"
#include "pkg/logging/logger.h"

namespace korvel::stat {
namespace {

// The stored status wins over the heartbeat: a suspended node with an Ok heartbeat is still
// Suspended. Any other stored value, the empty one included, leaves the choice to the heartbeat.
std::string nodeStatus(const globalstate::Node& n, heartbeat::Status hb) {
  if (n.Status == proto::kNodeStatusPending) return std::string(kStatusPending);
  if (n.Status == proto::kNodeStatusSuspended) return std::string(kStatusSuspended);
  return std::string(hb == heartbeat::Ok ? kStatusActive : kStatusInactive);
}

void add(GroupedResources& g, const std::string& name, std::string address, std::string nodeId,
         int64_t priority, uint32_t flags) {
  // The type becomes the group key and the rest the id: "nfs-a" goes into group "NFS" as "a".
  auto [type, id] = SplitResourceId(name);
  if (type.empty()) return;
  g[type].push_back(
      Resource{std::move(id), std::move(address), std::move(nodeId), priority, flags});
}

}  // namespace

std::string Resource::Marks() const {
  std::string m = "  ";
  if (Flags & kResourceBroken) m[0] = 'B';
  if (Flags & kResourceInTransit) m[1] = 'T';
  return m;
}

size_t GroupedResources::Total() const {
  size_t n = 0;
  for (const auto& [type, list] : *this) n += list.size();
  return n;
}

std::vector<std::array<std::string, 6>> GroupedResources::FilteredTable(uint32_t mask) {
  std::vector<std::array<std::string, 6>> rows;
  for (auto& [type, list] : *this) {
    // A resource in transit has two entries with the same id; the stable sort keeps them in the
    // order GroupResources added them, source node first. Sorting comes before the mask test, so
    // the whole list is reordered even when mask 0 yields no rows.
    std::stable_sort(list.begin(), list.end(),
                     [](const Resource& a, const Resource& b) { return a.Id < b.Id; });
    for (const auto& r : list) {
      if ((r.Flags & mask) == 0) continue;
      rows.push_back({type, r.Marks(), r.Id, r.NodeAddress, r.NodeId, std::to_string(r.Priority)});
    }
  }
  return rows;
}

// The order of the three passes (nodes, broken, transition) shows in the output, because it
// decides how entries with equal ids are listed.
GroupedResources AggregatedState::GroupResources() const {
  GroupedResources g;
  for (const auto& [nodeId, node] : State.Nodes) {
    for (const auto& [name, r] : node.Resources) {
      add(g, name, node.Address, nodeId, r.Priority, kResourceOnNode);
    }
  }
  for (const auto& [name, r] : State.Broken) add(g, name, "", "", r.Priority, kResourceBroken);
  for (const auto& [target, sources] : State.Transition) {
    auto it = State.Nodes.find(target);
    // A target that is no longer among the nodes keeps its id in the row but has no address.
    const std::string address = it == State.Nodes.end() ? "" : it->second.Address;
    for (const auto& [source, rs] : sources) {
      for (const auto& [name, r] : rs) {
        // The flags combine as bits: 4 for a plain entry, 4 | 2 = 6 for a broken one, so a mask of
        // either bit finds the latter.
        add(g, name, address, target, r.Priority,
            kResourceInTransit | (r.Broken ? uint32_t{kResourceBroken} : 0u));
      }
    }
  }
  return g;
}

std::string AggregatedState::GetNodeMarks(std::string_view nodeId) const {
  std::string m = "  ";
  // The two marks are set independently, so a local node that is also the master gets "*M". An
  // empty Master marks no node that has an id.
  if (nodeId == Current) m[0] = '*';
  if (nodeId == Master) m[1] = 'M';
  return m;
}

std::map<std::string, uint64_t> GetResourcesSummary(const resources& rs) {
  std::map<std::string, uint64_t> out;
  for (const auto& [name, r] : rs) {
    auto type = SplitResourceId(name).first;
    if (!type.empty()) ++out[type];
  }
  return out;
}

std::vector<std::array<std::string, 6>> AggregatedState::NodesTable() const {
  std::vector<std::array<std::string, 6>> rows;
  for (const auto& [id, node] : State.Nodes) {
    std::string roles;
    if (auto it = node.Annotations.find(proto::kAnnotationNodeRoles);
        it != node.Annotations.end()) {
      roles = it->second;
    }
    // The mark is added just when there are roles to show, so a node without roles keeps an empty
    // cell.
    if (!roles.empty() && node.Annotations.AreRolesDisabled()) roles = "! " + roles;
    std::string summary;
    // The summary map is ordered by type, which gives a stable text such as "1 ISCSI, 2 NFS".
    for (const auto& [type, count] : GetResourcesSummary(node.Resources)) {
      if (!summary.empty()) summary += ", ";
      summary += fmt::format("{} {}", count, type);
    }
    rows.push_back(
        {GetNodeMarks(id), node.Address, node.Status, id, std::move(roles), std::move(summary)});
  }
  return rows;
}

AggregatedState makeAggregatedState(keyvalue::Interface& client, std::string master,
                                    const globalstate::Cluster& state,
                                    const std::map<std::string, heartbeat::Status>& heartbeats) {
  AggregatedState s;
  s.Name = client.Config().ClusterId();
  s.Master = std::move(master);
  s.Current = client.GetNodeId();
  s.State.Lockout.Type = state.Lockout;
  // The loop follows the state's nodes: a heartbeat of an unknown node is ignored, and a node
  // without one counts as NotFound, hence Inactive unless it is pending or suspended.
  for (const auto& [id, n] : state.Nodes) {
    auto hb = heartbeats.find(id);
    s.State.Nodes.emplace(
        id, NodeState{
                .Resources = conversion::MakeStoredResources(n.Resources.Content),
                .Annotations = n.Annotations,
                .Address = n.Address,
                .Status = nodeStatus(n, hb == heartbeats.end() ? heartbeat::NotFound : hb->second),
                .SuspendTokens = n.SuspendTokens,
            });
  }
  s.State.Broken = conversion::MakeStoredResources(state.Broken);
  s.State.Transition = conversion::MakeStoredTransition(state.Transition);
  return s;
}

base::Result<AggregatedState> ProduceAggregatedState(const base::Context& ctx,
                                                     keyvalue::Interface& client) {
  auto state = cluster::LoadState(ctx, client);
  if (!state) return base::Unexpected(state.error());
  auto heartbeats = heartbeat::List(ctx, client);
  if (!heartbeats) return base::Unexpected(heartbeats.error());
  std::string master;
  // The leader serves just the master mark, so failing to read it, even through a cancelled
  // context, does not fail the view.
  if (auto status = client.ClusterStatus(ctx)) {
    master = status->LeaderId;
  } else {
    logging::Entry().Errorf("cannot obtain master node identifier: {}", status.error());
  }
  return makeAggregatedState(client, std::move(master), *state, *heartbeats);
}

}  // namespace korvel::stat
