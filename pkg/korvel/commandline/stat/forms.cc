// The three output forms of AggregatedState.
#include <fmt/format.h>

#include "pkg/base/xml_text.h"
#include "pkg/korvel/commandline/stat/aggregated_state.h"
#include "pkg/korvel/commandline/stat/tabwriter.h"
#include "pkg/korvel/kvclient/codec.h"

namespace korvel::kvclient {

// The JSON form's member tables; resources, broken marks and suspend tokens use the stored
// records' tables.
template <>
struct Schema<stat::NodeState> {
  static constexpr std::string_view kName = "NodeState";
  // These names are the output format: shell completion reads node ids and addresses from it, so
  // renaming a member here breaks readers outside this code.
  static constexpr auto kMembers = std::tuple{
      Member{"resources", &stat::NodeState::Resources, Omit::kEmpty},
      Member{"annotations", &stat::NodeState::Annotations, Omit::kEmpty},
      Member{"address", &stat::NodeState::Address, Omit::kEmpty},
      Member{"status", &stat::NodeState::Status, Omit::kAlways},
      Member{"suspend_tokens", &stat::NodeState::SuspendTokens, Omit::kEmpty},
  };
};

template <>
struct Schema<stat::lockoutState> {
  static constexpr std::string_view kName = "lockoutState";
  // The lockout is an object, not a plain text, so readers find its value at status, lockout,
  // type.
  static constexpr auto kMembers = std::tuple{
      Member{"type", &stat::lockoutState::Type, Omit::kEmpty},
  };
};

template <>
struct Schema<stat::clusterState> {
  static constexpr std::string_view kName = "clusterState";
  static constexpr auto kMembers = std::tuple{
      Member{"nodes", &stat::clusterState::Nodes, Omit::kEmpty},
      Member{"broken", &stat::clusterState::Broken, Omit::kEmpty},
      Member{"transition", &stat::clusterState::Transition, Omit::kEmpty},
      Member{"lockout", &stat::clusterState::Lockout, Omit::kAlways},
  };
};

template <>
struct Schema<stat::AggregatedState> {
  static constexpr std::string_view kName = "AggregatedState";
  // Omit::kAlways does not drop a member: when the leader cannot be read, master_node is still
  // written, as empty text. The State field appears under the name status.
  static constexpr auto kMembers = std::tuple{
      Member{"name", &stat::AggregatedState::Name, Omit::kAlways},
      Member{"status", &stat::AggregatedState::State, Omit::kAlways},
      Member{"master_node", &stat::AggregatedState::Master, Omit::kAlways},
      Member{"current_node", &stat::AggregatedState::Current, Omit::kAlways},
  };
};

}  // namespace korvel::kvclient

namespace korvel::stat {
namespace {

// An id without a node, such as the empty id of an unknown leader, gives empty text instead of an
// error.
std::string nodeAddress(const AggregatedState& s, const std::string& id) {
  auto it = s.State.Nodes.find(id);
  return it == s.State.Nodes.end() ? "" : it->second.Address;
}

// Broken is tested first, so a resource that carries both flags reads as Broken. The views point
// at literals and stay valid.
std::string_view resourceStatus(uint32_t flags) {
  if (flags & kResourceBroken) return "Broken";
  if (flags & kResourceInTransit) return "Pool";
  return "Active";
}

}  // namespace

// Builds the whole text with tabs between cells and aligns it in one go at the end, because a
// column's width depends on lines that come later. Names go in unescaped.
base::Result<std::string> AggregatedState::ToString() const {
  std::string t;
  t += fmt::format(" Cluster '{}'\n", Name);
  t += fmt::format(" Nodes: {}\n", State.Nodes.size());
  GroupedResources groups = GroupResources();
  t += fmt::format(" Resources: {}\n", groups.Total());
  if (State.Lockout.Type != proto::kLockoutNone) {
    t += fmt::format(" Lockout: {}\n", State.Lockout.Type);
  }
  // A line without a tab ends the column block, so the lines above do not affect the table's
  // widths.
  t += "\n";
  t += " \tNODE_IP\tSTATUS\tNODE_ID\tROLES\tRESOURCES\n";
  // The sixth value has no tab after it, so AlignTabs writes it without padding.
  for (const auto& r : NodesTable()) {
    t += fmt::format(" {}\t{}\t{}\t{}\t{}\t{}\n", r[0], r[1], r[2], r[3], r[4], r[5]);
  }
  // Points at the first cell of the previous row. This works because r is a reference into the
  // table; with r as a copy the pointer would dangle on the next turn.
  const std::string* type = nullptr;
  for (const auto& r :
       groups.FilteredTable(kResourceOnNode | kResourceBroken | kResourceInTransit)) {
    // A header is written whenever the type differs from the row before, so a type gets a single
    // header as long as its rows are adjacent. The empty line in front of the header makes
    // AlignTabs size each type's table by itself.
    if (type == nullptr || *type != r[0]) {
      t += fmt::format("\n \t{}_ID\tOWNER_IP\tOWNER_ID\tPRIORITY\n", r[0]);
    }
    type = &r[0];
    t += fmt::format(" {}\t{}\t{}\t{}\t{}\n", r[1], r[2], r[3], r[4], r[5]);
  }
  return AlignTabs(t);
}

base::Result<std::string> AggregatedState::ToJSON() const {
  // An encoding error skips the trimming and goes to the caller as it is.
  auto text = kvclient::EncodeJSON(*this);
  if (text) text->pop_back();  // the stored form's final newline
  return text;
}

// Writes the document by hand, so every text that comes from the cluster has to pass through
// XMLText, except the type used as an element name. Counts and the fixed status words need no
// escaping.
base::Result<std::string> getXMLStats(const AggregatedState& s) {
  GroupedResources groups = s.GroupResources();
  groups.FilteredTable(0);  // orders each type's entries by id, as the text form does
  std::string x = "<?xml version=\"1.0\"?>\n<cluster>\n";
  x += fmt::format("<cluster_name>{}</cluster_name>\n", base::XMLText(s.Name));
  x += fmt::format("<nodes>{}</nodes>\n", s.State.Nodes.size());
  x += fmt::format("<resources>{}</resources>\n", groups.Total());
  x += fmt::format("<local><ip>{}</ip></local>\n", base::XMLText(nodeAddress(s, s.Current)));
  x += fmt::format("<master><ip>{}</ip></master>\n", base::XMLText(nodeAddress(s, s.Master)));
  x += "<node_list>\n";
  for (const auto& [id, node] : s.State.Nodes) {
    // A node without the roles annotation still gets a roles element, with empty text.
    auto roles = node.Annotations.find(proto::kAnnotationNodeRoles);
    x += "<node>\n";
    x += fmt::format("<ip>{}</ip>\n", base::XMLText(node.Address));
    x += fmt::format("<status>{}</status>\n", base::XMLText(node.Status));
    x += fmt::format("<roles>{}</roles>\n",
                     base::XMLText(roles == node.Annotations.end() ? "" : roles->second));
    x += "<resources>\n";
    // The type names an element: escaping cannot make it a name, so it goes as it is.
    for (const auto& [type, count] : GetResourcesSummary(node.Resources)) {
      x += fmt::format("<{0}>{1}</{0}>\n", type, count);
    }
    x += "</resources>\n</node>\n";
  }
  x += "</node_list>\n<res_list>\n";
  for (const auto& [type, list] : groups) {
    for (const auto& r : list) {
      x += "<res>\n";
      x += fmt::format("<descr type=\"{}\">\n", base::XMLText(type));
      // The width counts the bytes of the id before escaping: an ampersand counts 1, although it
      // is written as five characters.
      x += fmt::format("<id width=\"{}\">{}</id>\n", r.Id.size(), base::XMLText(r.Id));
      x += "</descr>\n";
      x += fmt::format("<status>{}</status>\n", resourceStatus(r.Flags));
      x += fmt::format("<owner_ip>{}</owner_ip>\n", base::XMLText(r.NodeAddress));
      x += fmt::format("<priority>{}</priority>\n", r.Priority);
      x += "</res>\n";
    }
  }
  x += "</res_list>\n</cluster>\n";
  return x;
}

}  // namespace korvel::stat
