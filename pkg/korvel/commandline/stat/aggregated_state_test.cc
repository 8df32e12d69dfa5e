/*
 * Checks how the view is assembled from a cluster state and heartbeats, and how its tables are
 * made from it. Tests of the assembly call makeAggregatedState with a fixture store, which
 * supplies the cluster name and the local node id. Tests of the tables fill an AggregatedState or
 * GroupedResources by hand, so their expected rows depend on the table code and not on the
 * conversion.
 */
#include "pkg/korvel/commandline/stat/aggregated_state.h"

#include <gtest/gtest.h>

#include "pkg/korvel/commandline/stat/test_fixture.h"

namespace korvel::stat {
namespace {

using Row = std::array<std::string, 6>;
using testing::BrokenRes;
using testing::Res;

// An absent hb means that the node has no entry in the heartbeat map, which must give the same
// result as a lost one. The pending and suspended cases with an Ok heartbeat show that the stored
// status takes precedence.
TEST(AggregatedState, NodeStatusFromStateAndHeartbeat) {
  struct Case {
    std::string status;
    std::optional<heartbeat::Status> hb;
    std::string want;
  };
  const Case cases[] = {
      {"ok", heartbeat::Ok, "Active"},          {"ok", std::nullopt, "Inactive"},
      {"ok", heartbeat::Lost, "Inactive"},      {"", heartbeat::Ok, "Active"},
      {"pending", heartbeat::Ok, "Pending"},    {"suspended", heartbeat::Ok, "Suspended"},
      {"suspended", std::nullopt, "Suspended"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status + " " + c.want);
    testing::Store s("00000000000000a1", "10.0.0.1", "alpha", "");
    auto state = globalstate::NewCluster();
    state.Nodes["n1"].Status = c.status;
    std::map<std::string, heartbeat::Status> hbs;
    if (c.hb) hbs["n1"] = *c.hb;
    auto view = makeAggregatedState(*s.kv, "m", state, hbs);
    EXPECT_EQ(view.State.Nodes.at("n1").Status, c.want);
    EXPECT_EQ(view.Name, "alpha");
    EXPECT_EQ(view.Current, "00000000000000a1");
    EXPECT_EQ(view.Master, "m");
  }
}

// Holds one resource for each way of being listed: on a node, broken, in transit from a node, and
// in transit from the broken set to a target that is not among the nodes. The names "nohyphen" and
// "-x" have no type and must not reach any table.
AggregatedState ViewWithTransit() {
  AggregatedState v;
  v.State.Nodes["src"] = NodeState{.Resources = {{"nfs-a", {.Priority = 1}},
                                                 {"nohyphen", {.Priority = 9}},
                                                 {"-x", {.Priority = 9}}},
                                   .Address = "10.0.0.1"};
  v.State.Nodes["dst"] = NodeState{.Address = "10.0.0.2"};
  v.State.Broken["iscsi-b"] = {.Priority = 2, .Broken = broken{}};
  v.State.Transition["dst"]["src"]["nfs-a"] = {.Priority = 1};
  v.State.Transition["gone"]["broken"]["nfs-c"] = {.Priority = 3, .Broken = broken{}};
  return v;
}

TEST(AggregatedState, GroupResourcesAndFilteredTable) {
  AggregatedState v = ViewWithTransit();
  // The four are nfs-a on src, the broken iscsi-b, nfs-a again on its way to dst, and nfs-c on its
  // way to "gone".
  EXPECT_EQ(v.GroupResources().Total(), 4u);  // names without a type are not counted
  struct Case {
    uint32_t mask;
    std::vector<Row> want;
  };
  const Case cases[] = {
      {1, {{"NFS", "  ", "a", "10.0.0.1", "src", "1"}}},
      // A broken resource has no owner; one in transit from the broken set is owned by its
      // target, here not registered: no address.
      {2, {{"ISCSI", "B ", "b", "", "", "2"}, {"NFS", "BT", "c", "", "gone", "3"}}},
      // The resource moving off src is listed again, owned by its target.
      {4, {{"NFS", " T", "a", "10.0.0.2", "dst", "1"}, {"NFS", "BT", "c", "", "gone", "3"}}},
      {7,
       {{"ISCSI", "B ", "b", "", "", "2"},
        {"NFS", "  ", "a", "10.0.0.1", "src", "1"},
        {"NFS", " T", "a", "10.0.0.2", "dst", "1"},
        {"NFS", "BT", "c", "", "gone", "3"}}},
      {0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mask);
    // Grouped anew for each mask, since FilteredTable reorders the lists it is called on and one
    // case must not prepare the order for the next.
    auto g = v.GroupResources();
    EXPECT_EQ(g.FilteredTable(c.mask), c.want);
  }
}

// The NodeId values number the entries in insertion order. Sorting the ids b, a, b, B gives B (4),
// a (2), b (1), b (3): the two equal ids keep their order, 1 before 3, although their flags
// differ.
TEST(AggregatedState, FilteredTableSortsStablyInPlace) {
  GroupedResources g;
  g["NFS"] = {{.Id = "b", .NodeId = "1", .Flags = 1},
              {.Id = "a", .NodeId = "2", .Flags = 1},
              {.Id = "b", .NodeId = "3", .Flags = 4},
              {.Id = "B", .NodeId = "4", .Flags = 1}};
  auto rows = g.FilteredTable(7);
  std::vector<std::string> owners;
  for (const auto& r : rows) owners.push_back(r[4]);
  EXPECT_EQ(owners, (std::vector<std::string>{"4", "2", "1", "3"}));  // byte order: "B" < "a"
  std::vector<std::string> inPlace;
  // The list itself must now have the order of the rows, which shows that no sorted copy was used.
  for (const auto& r : g["NFS"]) inPlace.push_back(r.NodeId);
  EXPECT_EQ(inPlace, owners);
}

TEST(AggregatedState, Marks) {
  // The values are the flag bits: 6 is 2 | 4, broken and in transit, and sets both marks. Bit 1,
  // on a node, has no mark of its own.
  const std::pair<uint32_t, std::string> resources[] = {{1, "  "}, {2, "B "}, {4, " T"}, {6, "BT"}};
  for (const auto& [flags, want] : resources) {
    EXPECT_EQ(Resource{.Flags = flags}.Marks(), want) << flags;
  }
  AggregatedState v;
  v.Current = "a";
  v.Master = "b";
  EXPECT_EQ(v.GetNodeMarks("a"), "* ");
  EXPECT_EQ(v.GetNodeMarks("b"), " M");
  EXPECT_EQ(v.GetNodeMarks("c"), "  ");
  v.Master = "a";
  EXPECT_EQ(v.GetNodeMarks("a"), "*M");
}

// An absent optional leaves the annotation out altogether, which differs from setting it to an
// empty text. Column 4 of the row holds the roles.
TEST(AggregatedState, NodesTableRolesAndSummary) {
  struct Case {
    std::optional<std::string> roles, disable;
    std::string want;
  };
  const Case cases[] = {
      {"nfs", std::nullopt, "nfs"},
      {"nfs", "", "nfs"},
      {"nfs", "no", "nfs"},
      {"nfs", "yes", "! nfs"},
      {"nfs", "No", "! nfs"},  // only exactly "no" leaves them unmarked
      {"", "yes", ""},
      {std::nullopt, "yes", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    AggregatedState v;
    NodeState n{.Address = "10.0.0.1", .Status = "Active"};
    if (c.roles) n.Annotations["node-roles"] = *c.roles;
    if (c.disable) n.Annotations["node-disable-roles"] = *c.disable;
    v.State.Nodes["n1"] = n;
    EXPECT_EQ(v.NodesTable().at(0)[4], c.want);
  }

  // n2 is inserted first but listed second, since rows follow the node ids. Its four resources
  // give "1 ISCSI, 2 NFS": types are in ascending order, and "plain" has no type and is not
  // counted.
  AggregatedState v;
  v.Current = "n2";
  v.State.Nodes["n2"] =
      NodeState{.Resources = {{"nfs-a", {}}, {"iscsi-b", {}}, {"nfs-c", {}}, {"plain", {}}},
                .Address = "10.0.0.2",
                .Status = "Inactive"};
  v.State.Nodes["n1"] = NodeState{.Address = "10.0.0.1", .Status = "Active"};
  EXPECT_EQ(v.NodesTable(),
            (std::vector<Row>{{"  ", "10.0.0.1", "Active", "n1", "", ""},
                              {"* ", "10.0.0.2", "Inactive", "n2", "", "1 ISCSI, 2 NFS"}}));
}

// Follows resources from the globalstate form into the view, with the broken mark's message, time
// and delete flag intact. Transition.Add takes the source n1 before the target n9, while the view
// is keyed by target first, so the entry is looked up under "n9" and then "n1".
TEST(AggregatedState, ConvertsResourcesOfTheState) {
  testing::Store s("n1", "10.0.0.1", "alpha", "");
  auto state = globalstate::NewCluster();
  state.Lockout = "hard";
  const base::Time at = base::Time::Date(2026, 5, 1, 0, 0, 0, 0);
  state.Nodes["n1"] =
      globalstate::NewNodeBuilder().Resources({{"nfs-a", BrokenRes(4, "why", at, true)}}).Build();
  state.Broken["nfs-b"] = Res(2, "/b");
  state.Transition.Add("n1", "n9", {{"nfs-a", Res(4, "/a")}});
  auto v = makeAggregatedState(*s.kv, "", state, {});
  const auto& a = v.State.Nodes.at("n1").Resources.at("nfs-a");
  EXPECT_EQ(a.Priority, 4);
  ASSERT_TRUE(a.Broken.has_value());
  EXPECT_EQ(a.Broken->Msg, "why");
  EXPECT_EQ(a.Broken->Timestamp, at);
  EXPECT_TRUE(a.Broken->DeleteOnRelocationFailure);
  EXPECT_EQ(v.State.Broken.at("nfs-b").Path, "/b");
  EXPECT_EQ(v.State.Transition.at("n9").at("n1").at("nfs-a").Path, "/a");
  EXPECT_EQ(v.State.Lockout.Type, "hard");
}

// "nfs-a" and "NFS-b" count as one type because the type is upper-cased. "x" has no hyphen and
// "-y" nothing before it, so neither adds an entry.
TEST(AggregatedState, ResourcesSummary) {
  EXPECT_EQ(GetResourcesSummary({{"nfs-a", {}}, {"NFS-b", {}}, {"x", {}}, {"-y", {}}}),
            (std::map<std::string, uint64_t>{{"NFS", 2}}));
}

}  // namespace
}  // namespace korvel::stat
