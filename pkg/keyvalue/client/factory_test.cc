#include "pkg/keyvalue/client/factory.h"

#include <gtest/gtest.h>

#include <string>

#include "pkg/keyvalue/backend/fake/client.h"

namespace korvel::keyvalue::client {
namespace {

TEST(NewFromConfig, SelectsOrRefuses) {
  const config::BelvarinKVConfig kv{.ClusterName = "c1"};
  const config::Etcdv3Config etcd{.ClusterEndpoints = {"e"}, .NodeId = "n"};
  struct Case {
    std::string name;
    config::Backend b;
    std::string text;
  };
  const Case cases[] = {
      {"etcd", {.Etcdv3 = etcd}, "etcdv3 backend is not supported for now"},
      {"etcd beside belvarin",
       {.BelvarinKV = kv, .Etcdv3 = etcd, .Fake = true},
       "etcdv3 backend is not supported for now"},
      {"nothing", {}, "unknown storage backend"},
      {"belvarin", {.BelvarinKV = kv, .Fake = true}, "belvarin_kv backend is not built yet"},
  };
  for (const auto& c : cases) {
    auto r = NewFromConfig(base::Background(), c.b);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.text) << c.name;
  }
}

TEST(NewFromConfig, FakeGivesAnEmptyInMemoryStore) {
  auto r = NewFromConfig(base::Background(), config::Backend{.Fake = true});
  ASSERT_TRUE(r) << r.error().Text();
  auto& client = *r;
  EXPECT_NE(dynamic_cast<fake::Client*>(client.get()), nullptr);
  EXPECT_TRUE(client->Config().Fake);
  EXPECT_EQ(client->Get(base::Background(), "", {WithPrefix()}).value().Generation, 0u);
  EXPECT_EQ(client->GetNodeId(), "");
  auto st = client->ClusterStatus(base::Background()).value();
  EXPECT_EQ(st.LeaderId, "");
  EXPECT_EQ(st.EpochGeneration, 0u);
}

}  // namespace
}  // namespace korvel::keyvalue::client
