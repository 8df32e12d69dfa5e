/*
 * Checks loading and storing of the cluster state against a fake store, looking at the runtime
 * Cluster, the exact JSON stored and the log records. StoredJSON and PutJSON work on the raw
 * record, so a test can see what was really written or plant text that StoreState would not
 * produce. A base::Error is true when it holds an error, so ASSERT_FALSE around a store or put
 * means that it succeeded.
 */
#include "pkg/korvel/kvclient/cluster/state.h"

#include <gtest/gtest.h>

#include <memory>

#include "pkg/keyvalue/backend/fake/client.h"
#include "pkg/keyvalue/backend/fake/faulty.h"
#include "pkg/korvel/kvclient/codec.h"
#include "pkg/logging/capture.h"
#include "pkg/logging/component.h"

namespace korvel::cluster {
namespace {

using base::Time;
using globalstate::Cluster;
using globalstate::NewCluster;

const base::Context kBg = base::Background();

// The inflated JSON now stored under the state key.
std::string StoredJSON(keyvalue::Interface& kv) {
  // Gives an empty string when nothing is stored and "not zlib" when the value does not inflate,
  // so a failed comparison shows which of the two happened.
  auto read = kv.Get(kBg, kStateKey);
  if (!read || read->Kvs.empty()) return "";
  return kvclient::Inflate(read->Kvs.front().Value).value_or("not zlib");
}

void PutJSON(keyvalue::Interface& kv, std::string_view json) {
  ASSERT_FALSE(kv.Put(kBg, kStateKey, kvclient::Deflate(json).value()));
}

Cluster Load(keyvalue::Interface& kv) {
  auto c = LoadState(kBg, kv);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Text());
  // A failed load is reported above, and the test then goes on with a blank Cluster instead of
  // reading an absent result.
  return c.value_or(Cluster{});
}

TEST(ClusterState, NoStateGivesTheEmptyCluster) {
  // A missing key and a key with an empty value must look the same to the caller. The store and
  // the capture are new in each round, so exactly one record is expected each time.
  for (bool empty_value : {false, true}) {
    keyvalue::fake::Client kv;
    if (empty_value) {
      ASSERT_FALSE(kv.Put(kBg, kStateKey, ""));
    }
    logging::CaptureForTest cap;
    Cluster c = Load(kv);
    EXPECT_EQ(c, NewCluster());
    EXPECT_EQ(c.Capabilities, proto::Capabilities{"basic"});
    EXPECT_EQ(c.Lockout, "none");
    auto recs = cap.Find("cluster state doesn't exist, using empty one");
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].level, logging::Level::Info);
    EXPECT_EQ(recs[0].Find("component")->Text(), "cluster_state");
  }
}

TEST(ClusterState, LoadFailures) {
  auto inner = std::make_shared<keyvalue::fake::Client>();
  keyvalue::fake::Faulty kv(inner);
  const base::Error restart = keyvalue::NewRestartError(base::New("store gone"));
  // The fault must hit the first load only: the later loads use the same kv and have to reach the
  // values put into inner.
  kv.Inject(keyvalue::fake::Faulty::Op::Get, {restart, "", 0, 1});
  {
    logging::CaptureForTest cap;
    auto c = LoadState(kBg, kv);
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error(), restart);  // unchanged, so callers still see the restart mark
    auto recs = cap.Find("failed to get cluster state");
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].level, logging::Level::Error);
    EXPECT_EQ(recs[0].Find("error")->Text(), "store gone");
  }

  ASSERT_FALSE(inner->Put(kBg, kStateKey, "not a zlib stream"));
  {
    logging::CaptureForTest cap;
    auto c = LoadState(kBg, kv);
    ASSERT_FALSE(c.has_value());
    // rfind with position 0 is a starts-with test. The text after the prefix is left open because
    // it is the decompression's own message.
    EXPECT_EQ(c.error().Text().rfind("cannot decode ClusterState: zlib:", 0), 0u);
    ASSERT_EQ(cap.Find("failed to unmarshal cluster state").size(), 1u);
  }

  // "basic" is supported and "xyz" is not; one unknown name is enough to refuse the whole state,
  // and the record lists both.
  PutJSON(*inner, R"({"capabilities":["basic","xyz"]})");
  {
    logging::CaptureForTest cap;
    auto c = LoadState(kBg, kv);
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().Text(), "cluster state has unsupported capabilities");
    auto recs = cap.Find("cluster state has unsupported capabilities");
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].Find("capabilities")->Text(), "basic,xyz");
  }
}

TEST(ClusterState, CallerParentFieldsOnRecords) {
  keyvalue::fake::Client kv;
  int owner = 0;
  logging::CaptureForTest cap;
  base::Context ctx = logging::NewChildContext(kBg, logging::NewComponent("master_loop", &owner));
  ASSERT_TRUE(LoadState(ctx, kv).has_value());
  auto rec = cap.WaitFor("cluster state doesn't exist, using empty one");
  EXPECT_EQ(rec.Find("parent")->Text(), "master_loop");
}

TEST(ClusterState, NullCapabilitiesStayEmpty) {
  keyvalue::fake::Client kv;
  // An explicit null is kept as an empty set through load and store, unlike a missing state, which
  // gives NewCluster with "basic".
  PutJSON(kv, R"({"capabilities":null})");
  Cluster c = Load(kv);
  EXPECT_TRUE(c.Capabilities.empty());  // not "basic"
  ASSERT_FALSE(StoreState(kBg, kv, c));
  EXPECT_EQ(StoredJSON(kv), "{\"capabilities\":null,\"lockout\":{\"type\":\"none\"}}\n");
}

TEST(ClusterState, EmptyStatusLoadsAndStoresAsOk) {
  keyvalue::fake::Client kv;
  // The node has no status and the record no lockout. Loading fills in "ok" and "none", so the
  // next store writes both out and the text differs from what was read.
  PutJSON(kv, R"({"capabilities":["basic"],"nodes":{"n1":{"address":"a"}}})");
  Cluster c = Load(kv);
  EXPECT_EQ(c.Nodes.at("n1").Status, "ok");
  ASSERT_FALSE(StoreState(kBg, kv, c));
  EXPECT_EQ(StoredJSON(kv),
            R"({"capabilities":["basic"],"nodes":{"n1":{"address":"a","status":"ok"}},)"
            R"("lockout":{"type":"none"}})"
            "\n");
}

TEST(ClusterState, ResourceVersionsOnlyWithRlg) {
  keyvalue::fake::Client kv;
  Cluster c = NewCluster();
  c.Nodes["n1"] = globalstate::NewNodeBuilder().Build();
  // The cluster has only "basic", so version 5 is left out of the stored text and comes back as 0.
  // With "ob:rlg" among the capabilities it is kept, as the next test shows.
  c.Nodes["n1"].Resources.Version = 5;
  ASSERT_FALSE(StoreState(kBg, kv, c));
  EXPECT_EQ(StoredJSON(kv).find("resources_version"), std::string::npos);
  EXPECT_EQ(Load(kv).Nodes.at("n1").Resources.Version, 0u);
}

TEST(ClusterState, RoundTripWithRlg) {
  keyvalue::fake::Client kv;
  Cluster c = NewCluster();
  // Only n1 has "pr", so UpdateCapabilities leaves it out and keeps "basic" and "ob:rlg", which
  // both nodes have. It also raises n1's version from 0 to 1 but leaves n2's 8 alone.
  const proto::Annotations both{{"node-capabilities", "basic,pr,ob:rlg"}, {"node-hostname", "a"}};
  c.Nodes["n1"] = globalstate::NewNodeBuilder()
                      .Resources({{"nfs-1", {2, "/a", std::nullopt}}})
                      .Annotations(both)
                      .Address("10.0.0.1")
                      .Build();
  c.Nodes["n2"] = globalstate::NewNodeBuilder()
                      .Annotations({{"node-capabilities", "basic,ob:rlg"}})
                      .Status("suspended")
                      .Build();
  c.Nodes["n2"].Resources.Version = 8;
  // The 7 nanoseconds here and the one-hour zone offset in the crash history below must both
  // survive the stored time text.
  c.Nodes["n2"].SuspendTokens = {{{"t1", "maintenance"}, Time::Date(2026, 2, 3, 4, 5, 6, 7)}};
  c.Nodes["n2"].CrashHistory = {Time::Date(2026, 2, 3, 4, 0, 0, 0, 3600)};
  c.Broken["smb-1"] = {0, "/s",
                       proto::Broken{{"no node", Time::Date(2026, 1, 1, 0, 0, 0, 0)}, true}};
  c.Transition.Add("broken", "n1", {{"smb-1", c.Broken["smb-1"]}});
  c.Lockout = "soft";
  c.UpdateCapabilities();
  EXPECT_EQ(c.Capabilities, (proto::Capabilities{"basic", "ob:rlg"}));
  EXPECT_EQ(c.Nodes.at("n1").Resources.Version, 1u);  // raised from 0
  EXPECT_EQ(c.Nodes.at("n2").Resources.Version, 8u);

  ASSERT_FALSE(StoreState(kBg, kv, c));
  // Compares whole Clusters, so a field that is lost or changed on the way through the store fails
  // here.
  EXPECT_EQ(Load(kv), c);
}

TEST(ClusterState, GenerationGuardsTheWrite) {
  keyvalue::fake::Client kv;
  Cluster c = NewCluster();
  ASSERT_FALSE(StoreState(kBg, kv, c));
  ASSERT_FALSE(StoreState(kBg, kv, c));  // 0: unconditional
  uint64_t current = kv.Get(kBg, kStateKey)->Kvs.front().Generation;

  // No item has this generation yet, so the guard cannot match and the put is refused. The exact
  // current generation is accepted.
  c.Generation = current + 100;
  EXPECT_TRUE(StoreState(kBg, kv, c));  // stale guard
  c.Generation = current;
  EXPECT_FALSE(StoreState(kBg, kv, c));

  c.Lockout = "hard";
  // The successful write above has already moved the stored item past current. PrepareState only
  // copies the number and does not ask the store, so the item still carries it.
  auto item = PrepareState(c);
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->Key, "/ha/korvel/master/state");
  EXPECT_EQ(item->Generation, current);
  EXPECT_EQ(item->TTL, base::Duration(0));
  proto::ClusterState decoded;
  ASSERT_FALSE(kvclient::Unmarshal(item->Value, decoded));
  EXPECT_EQ(decoded.Lockout, proto::LockoutState{"hard"});
}

TEST(ClusterState, EncodingAndPutFailures) {
  auto inner = std::make_shared<keyvalue::fake::Client>();
  keyvalue::fake::Faulty kv(inner);
  Cluster bad = NewCluster();
  // The year 12000 makes the encoding fail.
  bad.Broken["r-1"] = {0, "", proto::Broken{{"", Time::Date(12000, 1, 1, 0, 0, 0, 0)}, false}};
  {
    logging::CaptureForTest cap;
    EXPECT_TRUE(StoreState(kBg, kv, bad));
    EXPECT_FALSE(PrepareState(bad).has_value());
    // One record from StoreState and one from PrepareState, since both encode through the same
    // helper; the put is never reached.
    EXPECT_EQ(cap.Find("failed to marshal cluster state").size(), 2u);
    EXPECT_EQ(kv.Calls(keyvalue::fake::Faulty::Op::Put), 0);  // nothing written
  }
  const base::Error refused = base::New("refused");
  kv.Inject(keyvalue::fake::Faulty::Op::Put, {refused});
  EXPECT_EQ(StoreState(kBg, kv, NewCluster()), refused);
}

}  // namespace
}  // namespace korvel::cluster
