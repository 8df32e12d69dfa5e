/*
 * Builds inbox messages through a master loop that is loaded but never started, then decodes them
 * and compares every part. Each test seeds an in-memory store with a cluster state and, where it
 * needs online nodes, heartbeat keys before that, since seeding also starts the heartbeat watch.
 * Heartbeats decide who receives a broadcast, while the state supplies addresses and announced
 * capabilities, so a node may be known to one and not the other. Prepared items are read from the
 * return value, sent ones from the store.
 */
#include "pkg/korvel/monitor/master_messages.h"

#include <gtest/gtest.h>

#include <thread>

#include "pkg/base/text.h"
#include "pkg/korvel/kvclient/cluster/state.h"
#include "pkg/korvel/kvclient/codec.h"
#include "pkg/korvel/kvclient/conversion/conversion.h"
#include "pkg/korvel/monitor/master_messages_test_util.h"
#include "pkg/logging/capture.h"

namespace korvel::monitor {
namespace {

using testing::Decoded;
using testing::MasterFixture;

// A nullopt leaves the annotation out, while an empty string stores it with no entries. The loop
// must tell these apart: the first is stamped "basic", the second nothing.
globalstate::Node Announcing(std::optional<std::string> caps, std::string address = "") {
  proto::Annotations a;
  if (caps) a["node-capabilities"] = *caps;
  return globalstate::NewNodeBuilder().Annotations(a).Address(address).Build();
}

TEST(MasterMessages, Stamping) {
  // The result follows the supported table, not the annotation: "ob:air,pr,basic,pr" becomes
  // basic, pr, ob:air, with the second pr dropped, and "zz" vanishes because the table lacks it.
  struct {
    std::string what;
    std::optional<globalstate::Node> node;
    proto::Capabilities want;
  } cases[] = {
      {"unknown entries dropped", Announcing("basic,pr,ob:air,zz"), {"basic", "pr", "ob:air"}},
      {"table order, each once", Announcing("ob:air,pr,basic,pr"), {"basic", "pr", "ob:air"}},
      {"present but empty", Announcing(""), {}},
      {"no annotation", Announcing(std::nullopt), {"basic"}},
      {"unregistered", std::nullopt, {"basic"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MasterFixture f;
    std::map<std::string, globalstate::Node> nodes;
    // Without a node the state stays empty, yet the reply must still be built. No heartbeat is
    // needed either, as this reply goes to the node named by the caller.
    if (c.node) nodes["n1"] = *c.node;
    f.Seed(nodes);
    auto items = f.loop.prepareAgentInitReply("n1", "client7");
    ASSERT_TRUE(items.has_value()) << items.error().Text();
    ASSERT_EQ(items->size(), 1u);
    Decoded d = Decoded::Of(items->at(0));
    EXPECT_EQ(d.node, "n1");
    EXPECT_EQ(d.msg.Capabilities, c.want);
    EXPECT_EQ(d.msg.Type, "agent_init_reply");
    EXPECT_EQ(d.msg.Data.AgentInitReply, proto::AgentInitReply{"client7"});
  }
}

TEST(MasterMessages, Broadcast) {
  MasterFixture f;
  f.Online({"n1", "n2"});  // n2 online but not registered; n3 registered but offline
  f.Seed({{"n1", Announcing("basic,pr", "10.0.0.1")}, {"n3", Announcing("basic", "10.0.0.3")}});
  logging::CaptureForTest cap;
  ASSERT_FALSE(
      f.loop.notifyBroadcast("n1", "res_relocation", {"RESOURCE=nfs-share1", "CLIENT_ID=7"}));
  auto online = cap.Find("online nodes");
  ASSERT_EQ(online.size(), 1u);
  EXPECT_EQ(*online[0].Find("online_node_ids"),
            logging::Value(logging::Value::Strings{"n1", "n2"}));
  std::vector<Decoded> got = f.Inbox();
  ASSERT_EQ(got.size(), 2u);
  std::string eventId;
  for (const auto& d : got) {
    SCOPED_TRACE(d.node);
    ASSERT_TRUE(d.msg.Data.ExecuteRequest.has_value());
    const auto& env = d.msg.Data.ExecuteRequest->Environment;
    // Four entries come from the loop (event id, event, source id, source address), then the
    // caller's two in their given order.
    ASSERT_EQ(env.size(), 6u);
    if (eventId.empty()) eventId = env[0];
    EXPECT_EQ(env[0], eventId);
    // The prefix has 9 characters and the id 36, so the whole entry is 45 long.
    EXPECT_EQ(env[0].size(), std::string("EVENT_ID=").size() + 36);
    EXPECT_EQ(
        std::vector<std::string>(env.begin() + 1, env.end()),
        (std::vector<std::string>{"EVENT=RES_RELOCATION", "SRC_NODE_ID=n1", "SRC_NODE_IP=10.0.0.1",
                                  "RESOURCE=nfs-share1", "CLIENT_ID=7"}));
    EXPECT_EQ(d.msg.Data.ExecuteRequest->WellKnownName, "notify");
    EXPECT_EQ(d.msg.Type, "execute_request");
    // Stamps are made per recipient: n2 has a heartbeat but no entry in the state, so it falls
    // back to "basic" while n1 keeps "pr".
    EXPECT_EQ(d.msg.Capabilities,
              (d.node == "n1" ? proto::Capabilities{"basic", "pr"} : proto::Capabilities{"basic"}));
  }
  // The event id is shared, but each message has its own id. Inbox sorts by key, which puts n1
  // before n2 whatever order they were written in.
  EXPECT_NE(got[0].id, got[1].id);
  EXPECT_EQ(got[0].node, "n1");
  EXPECT_EQ(got[1].node, "n2");

  // An unregistered source has no address; a second broadcast has its own event id.
  auto items = f.loop.prepareBroadcast("gone", "", "node_crash", {"CLIENT_ID=3"});
  ASSERT_TRUE(items.has_value());
  ASSERT_EQ(items->size(), 2u);
  // Online nodes come in no fixed order, but the environment is the same for every recipient, so
  // looking at one item is enough.
  const auto env = Decoded::Of(items->at(0)).msg.Data.ExecuteRequest->Environment;
  EXPECT_NE(env[0], eventId);
  EXPECT_EQ(std::vector<std::string>(env.begin() + 1, env.end()),
            (std::vector<std::string>{"EVENT=NODE_CRASH", "SRC_NODE_ID=gone",
                                      "SRC_NODE_IP=", "CLIENT_ID=3"}));
}

TEST(MasterMessages, NothingOnline) {
  MasterFixture f;
  f.Seed({{"n1", Announcing("basic", "10.0.0.1")}});
  // The node is registered but has no heartbeat, so it is no recipient; an empty list counts as
  // success, not as an error.
  auto items = f.loop.prepareBroadcast("n1", "10.0.0.1", "node_join", {});
  ASSERT_TRUE(items.has_value());
  EXPECT_TRUE(items->empty());
  ASSERT_FALSE(f.loop.notifyBroadcast("n1", "node_leave", {}));
  EXPECT_TRUE(f.Inbox().empty());
}

TEST(MasterMessages, RelocateAndUnregisterRequests) {
  MasterFixture f;
  f.Seed({{"A", Announcing("basic,ob:rlg")},
          {"B", Announcing("basic,pr")},
          {"C", Announcing(std::nullopt)}});
  globalstate::Resource broken{.Priority = 2, .Path = "/b"};
  broken.SetBroken("scheduler moves resource to broken", f.clock);
  broken.Broken->DeleteOnRelocationFailure = true;
  scheduler::Decision d;
  // Items are grouped by target: r1 and r2 share one message to B and r3 goes alone to C, so three
  // resources give two messages.
  d.AddRelocationItem("B", "r1", {.Path = "/1"});
  d.AddRelocationItem("B", "r2", broken);
  d.AddRelocationItem("C", "r3", {.Priority = -1, .Path = "/3"});
  // Only the relocation part yields messages; this entry must not add a third.
  d.AddBrokenItem("ignored", {.Path = "/x"});

  logging::CaptureForTest cap;
  auto relocate = f.loop.prepareRelocateRequests("A", d);
  ASSERT_TRUE(relocate.has_value());
  ASSERT_EQ(relocate->size(), 2u);
  for (const auto& item : *relocate) {
    Decoded got = Decoded::Of(item);
    ASSERT_TRUE(got.msg.Data.RelocateRequest.has_value()) << got.node;
    EXPECT_EQ(got.msg.Type, "relocate_request");
    EXPECT_EQ(
        *got.msg.Data.RelocateRequest,
        (proto::RelocateRequest{"A", conversion::MakeStoredResources(d.Relocation.at(got.node))}));
    EXPECT_EQ(got.msg.Capabilities, (got.node == "B" ? proto::Capabilities{"basic", "pr"}
                                                     : proto::Capabilities{"basic"}));
  }
  auto recs = cap.Find("relocate resources");
  // One record is logged per target, not per resource, with the resource names joined.
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].Find("target_node_id")->Text(), "B");
  EXPECT_EQ(recs[0].Find("resources")->Text(), "r1, r2");
  EXPECT_EQ(recs[0].level, logging::Level::Info);

  auto unregister = f.loop.prepareUnregisterRequests("A", d);
  ASSERT_TRUE(unregister.has_value());
  ASSERT_EQ(unregister->size(), 2u);
  std::vector<std::string> targets;
  for (const auto& item : *unregister) {
    Decoded got = Decoded::Of(item);
    EXPECT_EQ(got.node, "A");
    EXPECT_EQ(got.msg.Type, "unregister_request");
    // These requests go to the source, so A's capabilities are stamped, not those of the target
    // named inside.
    EXPECT_EQ(got.msg.Capabilities, (proto::Capabilities{"basic", "ob:rlg"}));
    ASSERT_TRUE(got.msg.Data.UnregisterRequest.has_value());
    const auto& req = *got.msg.Data.UnregisterRequest;
    targets.push_back(req.TargetNodeId);
    EXPECT_EQ(req.Resources, conversion::MakeStoredResources(d.Relocation.at(req.TargetNodeId)));
  }
  EXPECT_EQ(targets, (std::vector<std::string>{"B", "C"}));
  EXPECT_EQ(cap.Find("unregister resources").at(0).Find("source_node_id")->Text(), "A");
  // The broken mark travels with the copy.
  EXPECT_EQ(Decoded::Of(relocate->at(0)).msg.Data.RelocateRequest->Resources.at("r2").Broken,
            broken.Broken);
}

TEST(MasterMessages, BuildersFromSeveralThreads) {
  MasterFixture f;
  f.Online({"n1", "n2"});
  f.Seed({{"n1", Announcing("basic,pr", "10.0.0.1")}, {"n2", Announcing("basic", "10.0.0.2")}});
  scheduler::Decision d;
  d.AddRelocationItem("n2", "r1", {.Path = "/1"});
  constexpr int kRounds = 50;
  std::vector<std::jthread> threads;
  for (int t = 0; t < 3; ++t) {
    // The threads capture the fixture and the decision by reference, so they must end before
    // either is destroyed.
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        EXPECT_FALSE(f.loop.notifyBroadcast("n1", "node_crash", {"CLIENT_ID=1"}));
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      // Changes the very address that the broadcasting threads look up for n1, so reads and writes
      // of the state overlap.
      f.loop.StateForTest().Modify(
          [&](master::Cluster& c) { c.Nodes["n1"].Address = "10.0.1." + std::to_string(i); });
      // These two builders only return items, so they leave the inbox count below untouched.
      EXPECT_TRUE(f.loop.prepareRelocateRequests("n1", d).has_value());
      EXPECT_TRUE(f.loop.prepareRebootRequest("n2", true, f.clock.Now()).has_value());
    }
  });
  // Destroying a jthread joins it, so all writes are finished before the inbox is counted.
  threads.clear();
  // 3 threads x 50 rounds x 2 online nodes = 300. Two messages to a node with the same id would
  // share a key and lower the count.
  EXPECT_EQ(f.Inbox().size(), 3u * kRounds * 2);
}

}  // namespace
}  // namespace korvel::monitor
