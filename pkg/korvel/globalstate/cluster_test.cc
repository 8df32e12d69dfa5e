/*
 * Checks the empty cluster and the recomputing of capabilities from the nodes. The second test
 * runs a table: each case puts its nodes into a fresh cluster, recomputes, then compares the
 * capabilities and the nodes' resource-list versions.
 */
#include "pkg/korvel/globalstate/cluster.h"

#include <gtest/gtest.h>

namespace korvel::globalstate {
namespace {

// A node whose announced list is caps; the version is set after Build, since the builder has no
// setter for it.
Node Announcing(const char* caps, uint64_t version = 0) {
  Node n = NewNodeBuilder().Annotations({{"node-capabilities", caps}}).Build();
  n.Resources.Version = version;
  return n;
}

TEST(Cluster, NewClusterIsEmpty) {
  Cluster c = NewCluster();
  EXPECT_EQ(c.Capabilities, proto::Capabilities{"basic"});
  EXPECT_TRUE(c.Nodes.empty());
  EXPECT_TRUE(c.Broken.empty());
  EXPECT_TRUE(c.Transition.empty());
  EXPECT_EQ(c.Lockout, "none");
  EXPECT_EQ(c.Generation, 0u);
}

TEST(Cluster, UpdateCapabilities) {
  struct Case {
    const char* what;
    std::map<std::string, Node> nodes;
    proto::Capabilities want;
    std::map<std::string, uint64_t> versions;
  } cases[] = {
      {"no nodes", {}, {"basic"}, {}},
      {"intersection with ob:rlg raises version 0 only",
       {{"n1", Announcing("basic,pr,ob:rlg")}, {"n2", Announcing("basic,ob:rlg", 7)}},
       {"basic", "ob:rlg"},
       {{"n1", 1}, {"n2", 7}}},
      {"one node announces nothing",
       {{"n1", Announcing("basic,pr")}, {"n2", NewNodeBuilder().Build()}},
       {},
       {{"n1", 0}, {"n2", 0}}},
      {"without ob:rlg versions stay",
       {{"n1", Announcing("basic,pr")}},
       {"basic", "pr"},
       {{"n1", 0}}},
  };
  for (auto& c : cases) {
    Cluster cl = NewCluster();
    // A value that no case expects, so a run that left Capabilities alone would fail.
    cl.Capabilities = {"stale"};
    cl.Nodes = c.nodes;
    cl.UpdateCapabilities();
    EXPECT_EQ(cl.Capabilities, c.want) << c.what;
    for (const auto& [id, v] : c.versions) {
      EXPECT_EQ(cl.Nodes.at(id).Resources.Version, v) << c.what << " " << id;
    }
  }
}

}  // namespace
}  // namespace korvel::globalstate
