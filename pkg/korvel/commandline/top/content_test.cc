/*
 * Checks the screen content as text for one fixed cluster value under different display switches.
 * View builds the value, BuildContent lays it out, and ToString prints the widgets one by one, so
 * a changed line, column, row order or table height shows up as a text difference.
 */
#include "pkg/korvel/commandline/top/content.h"

#include <gtest/gtest.h>

namespace korvel::top {
namespace {

// Two nodes, the local one also the master; nfs-a moves from n1 to n2, iscsi-x is broken.
stat::AggregatedState View(std::string lockout) {
  stat::AggregatedState v;
  v.Name = "alpha";
  v.Current = "n1";
  v.Master = "n1";
  v.State.Lockout.Type = std::move(lockout);
  // The resource names carry the type before the dash: nfs-a is shown as id "a" in the NFS table,
  // and the two nfs entries give the summary "2 NFS". The disabled roles appear as "! nfs".
  v.State.Nodes["n1"] =
      stat::NodeState{.Resources = {{"nfs-a", {.Priority = 1}}, {"nfs-b", {.Priority = 2}}},
                      .Annotations = {{"node-roles", "nfs"}, {"node-disable-roles", "yes"}},
                      .Address = "10.0.0.1",
                      .Status = "Active"};
  v.State.Nodes["n2"] = stat::NodeState{
      .Resources = {{"iscsi-y", {.Priority = 5}}}, .Address = "10.0.0.2", .Status = "Inactive"};
  v.State.Broken["iscsi-x"] = {.Priority = 3, .Broken = stat::broken{}};
  // The outer key is the node shown as owner of the moving entry, so its row has the address of n2
  // and the mark T. nfs-a also stays in the resources of n1 and is counted in both places: three
  // on nodes, one broken and one in transit make "Resources: 5".
  v.State.Transition["n2"]["n1"]["nfs-a"] = {.Priority = 1};
  return v;
}

TEST(Content, ItemsBySwitches) {
  struct Case {
    unsigned switches;
    std::string lockout;
    std::string want;
  };
  // The switches are bits: 1 groups into sections, 4 adds the id columns and 5 does both. The
  // number after "table" is its height with the header row, so two resources give table(3). Empty
  // lines print as "line: " with a trailing space, which has to stay in the expected text. The
  // Lockout line is absent for "none".
  const Case cases[] = {
      {0, "soft", R"(line: Cluster 'alpha'
line: Nodes: 2
line: Resources: 5
line: Lockout: soft
line: 
table(3):
  |  | NODE_IP | STATUS | ROLES | RESOURCES |
  | *M | 10.0.0.1 | Active | ! nfs | 2 NFS |
  |    | 10.0.0.2 | Inactive |  | 1 ISCSI |
line: 
table(3):
  |  | ISCSI_ID | OWNER_IP | PRIORITY |
  | B  | x |  | 3 |
  |    | y | 10.0.0.2 | 5 |
line: 
table(4):
  |  | NFS_ID | OWNER_IP | PRIORITY |
  |    | a | 10.0.0.1 | 1 |
  |  T | a | 10.0.0.2 | 1 |
  |    | b | 10.0.0.1 | 2 |
)"},
      {1, "none", R"(line: Cluster 'alpha'
line: Nodes: 2
line: Resources: 5
line: 
table(3):
  |  | NODE_IP | STATUS | ROLES | RESOURCES |
  | *M | 10.0.0.1 | Active | ! nfs | 2 NFS |
  |    | 10.0.0.2 | Inactive |  | 1 ISCSI |
line: 
inverted: Active
line: 
table(2):
  | ISCSI_ID | OWNER_IP | PRIORITY |
  | y | 10.0.0.2 | 5 |
line: 
table(3):
  | NFS_ID | OWNER_IP | PRIORITY |
  | a | 10.0.0.1 | 1 |
  | b | 10.0.0.1 | 2 |
line: 
inverted: Broken
line: 
table(2):
  | ISCSI_ID | OWNER_IP | PRIORITY |
  | x |  | 3 |
line: 
inverted: Transitioned
line: 
table(2):
  | NFS_ID | OWNER_IP | PRIORITY |
  | a | 10.0.0.2 | 1 |
)"},
      {4, "none", R"(line: Cluster 'alpha'
line: Nodes: 2
line: Resources: 5
line: 
table(3):
  |  | NODE_IP | STATUS | NODE_ID | ROLES | RESOURCES |
  | *M | 10.0.0.1 | Active | n1 | ! nfs | 2 NFS |
  |    | 10.0.0.2 | Inactive | n2 |  | 1 ISCSI |
line: 
table(3):
  |  | ISCSI_ID | OWNER_IP | OWNER_ID | PRIORITY |
  | B  | x |  |  | 3 |
  |    | y | 10.0.0.2 | n2 | 5 |
line: 
table(4):
  |  | NFS_ID | OWNER_IP | OWNER_ID | PRIORITY |
  |    | a | 10.0.0.1 | n1 | 1 |
  |  T | a | 10.0.0.2 | n2 | 1 |
  |    | b | 10.0.0.1 | n1 | 2 |
)"},
      {5, "hard", R"(line: Cluster 'alpha'
line: Nodes: 2
line: Resources: 5
line: Lockout: hard
line: 
table(3):
  |  | NODE_IP | STATUS | NODE_ID | ROLES | RESOURCES |
  | *M | 10.0.0.1 | Active | n1 | ! nfs | 2 NFS |
  |    | 10.0.0.2 | Inactive | n2 |  | 1 ISCSI |
line: 
inverted: Active
line: 
table(2):
  | ISCSI_ID | OWNER_IP | OWNER_ID | PRIORITY |
  | y | 10.0.0.2 | n2 | 5 |
line: 
table(3):
  | NFS_ID | OWNER_IP | OWNER_ID | PRIORITY |
  | a | 10.0.0.1 | n1 | 1 |
  | b | 10.0.0.1 | n1 | 2 |
line: 
inverted: Broken
line: 
table(2):
  | ISCSI_ID | OWNER_IP | OWNER_ID | PRIORITY |
  | x |  |  | 3 |
line: 
inverted: Transitioned
line: 
table(2):
  | NFS_ID | OWNER_IP | OWNER_ID | PRIORITY |
  | a | 10.0.0.2 | n2 | 1 |
)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.switches);
    // A height of 100 is far more than this content needs, so no table is cut and the full layout
    // is compared.
    EXPECT_EQ(ToString(BuildContent(View(c.lockout), c.switches).Widgets(100)), c.want);
  }
}

// The redraw switch changes nothing.
TEST(Content, RedrawSwitchSelectsNothing) {
  // Covers the four combinations of the other two switches, with the redraw bit set and clear: 1 |
  // 2 = 3 has to give the same text as 1.
  for (unsigned s : {0u, 1u, 4u, 5u}) {
    EXPECT_EQ(ToString(BuildContent(View("none"), s | kRedraw).Widgets(100)),
              ToString(BuildContent(View("none"), s).Widgets(100)));
  }
}

}  // namespace
}  // namespace korvel::top
