/*
 * Tests the conversions on one well-filled in-memory cluster from Sample, whose capabilities the
 * caller chooses. With "ob:rlg" the trip to the stored form and back must give an equal cluster;
 * without it the resource versions are lost. A bare stored state then shows the defaults applied
 * on loading, and the two outbox messages are checked by field and as encoded JSON.
 */
#include "pkg/korvel/kvclient/conversion/conversion.h"

#include <gtest/gtest.h>

#include "pkg/korvel/kvclient/codec.h"

namespace korvel::conversion {
namespace {

using base::Time;

// Gives most fields a value other than their default, so that a field forgotten in either
// direction breaks the equality check in the round trip. Node n2 stays as the builder makes it, to
// cover the defaults.
globalstate::Cluster Sample(proto::Capabilities caps) {
  globalstate::Cluster c = globalstate::NewCluster();
  c.Capabilities = std::move(caps);
  globalstate::Node n = globalstate::NewNodeBuilder()
                            .Resources({{"nfs-1", {3, "/a", proto::Broken{{"m", Time()}, true}}}})
                            .Annotations({{"node-hostname", "h1"}})
                            .Address("10.0.0.1")
                            .Status("suspended")
                            .Build();
  // Version 4 differs from the default 0, so the tests can tell a kept version from a dropped one.
  n.Resources.Version = 4;
  n.PendingClientId = "17";
  n.SuspendTokens = {{{"t", "why"}, Time::Date(2026, 1, 1, 0, 0, 0, 5)}};
  n.CrashHistory = {Time::Date(2026, 1, 1, 0, 0, 0, 0), Time::Date(2026, 1, 1, 0, 30, 0, 0)};
  c.Nodes["n1"] = n;
  c.Nodes["n2"] = globalstate::NewNodeBuilder().Build();
  c.Broken["smb-1"] = {0, "/b", proto::Broken{{"gone", Time::Date(2026, 1, 2, 0, 0, 0, 0)}, false}};
  c.Transition.Add("broken", "n2", {{"smb-1", c.Broken["smb-1"]}});
  // The lookups use operator[], which would silently insert an empty entry for a missing name, so
  // the node and the broken resource must be stored before the transitions are added.
  c.Transition.Add("n1", "n2", {{"nfs-1", c.Nodes["n1"].Resources.Content["nfs-1"]}});
  c.Lockout = "soft";
  return c;
}

TEST(Conversion, RoundTripWithVersions) {
  globalstate::Cluster c = Sample({"basic", "ob:rlg"});
  proto::ClusterState s = MakeStoredCluster(c);
  EXPECT_EQ(s.Nodes.at("n1").ResourcesVersion, 4u);
  EXPECT_EQ(s.Lockout, proto::LockoutState{"soft"});
  // Full equality holds only because the capabilities include "ob:rlg"; otherwise n1 would come
  // back with version 0 instead of 4.
  EXPECT_EQ(MakeRuntimeCluster(s), c);
}

TEST(Conversion, StoredRules) {
  // Without "ob:rlg" no version is stored, and the loaded node has version 0.
  globalstate::Cluster c = Sample({"basic"});
  proto::ClusterState s = MakeStoredCluster(c);
  EXPECT_EQ(s.Nodes.at("n1").ResourcesVersion, 0u);
  EXPECT_EQ(s.Nodes.at("n2").Status, "ok");
  EXPECT_EQ(MakeRuntimeCluster(s).Nodes.at("n1").Resources.Version, 0u);

  // An empty stored status reads as "ok"; an absent lockout as "none"; an empty capability
  // list stays empty.
  proto::ClusterState bare;
  // A default stored node has an empty status, and bare has no lockout, so both defaults are
  // exercised by one load.
  bare.Nodes["n1"] = proto::ClusterNode{};
  globalstate::Cluster loaded = MakeRuntimeCluster(bare);
  EXPECT_TRUE(loaded.Capabilities.empty());
  EXPECT_EQ(loaded.Lockout, "none");
  EXPECT_EQ(loaded.Nodes.at("n1").Status, "ok");
  EXPECT_EQ(MakeRuntimeNode(bare.Nodes.at("n1")).Status, "ok");
}

TEST(Conversion, OutboxMessagesFromResources) {
  const globalstate::ResourceMap res{{"nfs-1", {3, "/a", std::nullopt}}};
  proto::OutboxMessage list = NewResourceListMessage({"ob:rlg", "xyz", "basic"}, 9, res);
  // "xyz" is not a supported capability and is dropped, and the result no longer follows the order
  // of the input.
  EXPECT_EQ(list.Capabilities, (proto::Capabilities{"basic", "ob:rlg"}));
  EXPECT_EQ(list.Type, "resource_list");
  ASSERT_TRUE(list.Data.ResourceList);
  EXPECT_EQ(list.Data.ResourceList->VersionGuard, 9u);
  EXPECT_EQ(list.Data.ResourceList->Resources.at("nfs-1"), (proto::ClusterResource{3, "/a", {}}));

  proto::OutboxMessage join =
      NewNodeJoinMessage({"basic"}, res, {{"node-hostname", "h"}}, "1.2.3.4");
  EXPECT_EQ(join.Type, "node_join");
  // Going through the encoder also checks the member names and shows that the annotations and the
  // address arrive unchanged.
  EXPECT_EQ(kvclient::EncodeJSON(join).value(),
            R"({"capabilities":["basic"],"type":"node_join","data":{"node_join":{"resources":)"
            R"({"nfs-1":{"priority":3,"path":"/a"}},"annotations":{"node-hostname":"h"},)"
            R"("node_address":"1.2.3.4"}}})"
            "\n");
}

}  // namespace
}  // namespace korvel::conversion
