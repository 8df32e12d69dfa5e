/*
 * Checks which client NewFromConfig builds and which setting wins when several are set, using the
 * error text for refusals and a dynamic_cast for successes. The tests that reach the
 * storage-cluster client set a simulated host id first and reset the simulation hooks at the end;
 * the in-memory one needs no such setup.
 */
#include "pkg/keyvalue/client/factory.h"

#include <gtest/gtest.h>

#include <string>

#include "pkg/keyvalue/backend/belvarin-kv/belvarin.h"
#include "pkg/keyvalue/backend/fake/client.h"
#include "sim/testing.h"

namespace korvel::keyvalue::client {
namespace {

TEST(NewFromConfig, SelectsOrRefuses) {
  sim::SetHostIdForTest(26);
  const config::BelvarinKVConfig kv{.ClusterName = "c1"};
  const config::Etcdv3Config etcd{.ClusterEndpoints = {"e"}, .NodeId = "n"};
  struct Case {
    std::string name;
    config::Backend b;
    std::string text;
  };
  // Rows with several settings pin the order: etcdv3 is refused although the other two are set,
  // and a failing BelvarinKV does not fall back to Fake.
  const Case cases[] = {
      {"etcd", {.Etcdv3 = etcd}, "etcdv3 backend is not supported for now"},
      {"etcd beside belvarin",
       {.BelvarinKV = kv, .Etcdv3 = etcd, .Fake = true},
       "etcdv3 backend is not supported for now"},
      {"nothing", {}, "unknown storage backend"},
      {"belvarin without its cluster",
       {.BelvarinKV = config::BelvarinKVConfig{.ClusterName = "absent"}, .Fake = true},
       "can't initialize MDS client: -2"},
  };
  for (const auto& c : cases) {
    auto r = NewFromConfig(base::Background(), c.b);
    // ASSERT ends the test here, since r.error() below needs a result that holds an error.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.text) << c.name;
  }
  sim::ResetHooksForTest();
}

TEST(NewFromConfig, BelvarinGivesAStartedStorageClient) {
  sim::SetHostIdForTest(26);
  // The fixture's name has to match ClusterName below, or the client would not find its cluster.
  sim::testing::ClusterFixture fx("factory");
  auto r = NewFromConfig(base::Background(),
                         {.BelvarinKV = config::BelvarinKVConfig{.ClusterName = "factory",
                                                                 .MasterChangeEventDelay = 0},
                          .Fake = true});
  ASSERT_TRUE(r) << r.error().Text();
  // Fake is set as well, so the cast also shows that BelvarinKV takes precedence.
  EXPECT_NE(dynamic_cast<belvarin_kv::Belvarin*>(r->get()), nullptr);
  // The host id 26 is 1a in hexadecimal, padded with zeros to 16 digits.
  EXPECT_EQ((*r)->GetNodeId(), "000000000000001a");
  EXPECT_FALSE((*r)->Put(base::Background(), "/k", "v"));
  EXPECT_EQ((*r)->Get(base::Background(), "/k").value().Kvs.at(0).Value, "v");
  (*r)->Close();
  sim::ResetHooksForTest();
}

TEST(NewFromConfig, FakeGivesAnEmptyInMemoryStore) {
  auto r = NewFromConfig(base::Background(), config::Backend{.Fake = true});
  ASSERT_TRUE(r) << r.error().Text();
  auto& client = *r;
  EXPECT_NE(dynamic_cast<fake::Client*>(client.get()), nullptr);
  EXPECT_TRUE(client->Config().Fake);
  // Every successful Put raises the generation, so 0 means that nothing was ever written.
  EXPECT_EQ(client->Get(base::Background(), "", {WithPrefix()}).value().Generation, 0u);
  EXPECT_EQ(client->GetNodeId(), "");
  auto st = client->ClusterStatus(base::Background()).value();
  EXPECT_EQ(st.LeaderId, "");
  EXPECT_EQ(st.EpochGeneration, 0u);
}

}  // namespace
}  // namespace korvel::keyvalue::client
