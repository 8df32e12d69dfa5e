/*
 * Checks node selection, error classification and the local node's lookup against a fake store
 * client. Code reduces an error to its exit code for the comparisons. The selection cases share
 * one hand-built cluster state, while the lookup runs once before and once after a state is
 * stored.
 */
#include "pkg/korvel/commandline/node.h"

#include <gtest/gtest.h>

#include "pkg/keyvalue/backend/fake/client.h"
#include "pkg/keyvalue/backend/fake/faulty.h"
#include "pkg/keyvalue/error.h"
#include "pkg/korvel/commandline/clierror/clierror.h"
#include "pkg/korvel/kvclient/cluster/state.h"
#include "pkg/logging/capture.h"

namespace korvel::commandline {
namespace {

// -1 stands for an error that carries no exit code, so it cannot be mistaken for a code expected
// here.
int Code(const base::Error& e) {
  const auto* c = clierror::As(e);
  return c ? c->Code() : -1;
}

TEST(ProvideNodeIdTest, Choices) {
  keyvalue::fake::Client kv;
  kv.SetNode("local", "10.0.0.9");
  globalstate::Cluster s = globalstate::NewCluster();
  s.Nodes["bad"] = globalstate::NewNodeBuilder().Address("not-an-ip").Build();
  s.Nodes["v4"] = globalstate::NewNodeBuilder().Address("10.0.0.1").Build();
  s.Nodes["v6"] = globalstate::NewNodeBuilder().Address("fe80::1").Build();
  struct Case {
    const char* name;
    const char* id;
    const char* ip;
    std::string want;  // node id, or the error text
    int code = 0;
  } cases[] = {
      {"unknown id passed on", "n-unknown", nullptr, "n-unknown"},
      {"local without flags", "", nullptr, "local"},
      {"IPv4 against its IPv4-in-IPv6 form", "", "::ffff:10.0.0.1", "v4"},
      {"IPv6", "", "FE80::1", "v6"},
      {"no match", "", "10.0.0.2",
       "node with IP address \"10.0.0.2\" is not found among registered nodes", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logging::CaptureForTest capture;
    cliflags::NodeAddressFlags f;
    f.NodeId = c.id;
    // A null ip leaves NodeIP unset, which sends the case without flags to the client's own id,
    // local.
    if (c.ip) f.NodeIP = cliflags::IP::Parse(c.ip);
    auto got = ProvideNodeId(f, s, kv);
    if (c.code) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(Code(got.error()), c.code);
      EXPECT_EQ(got.error().Text(), c.want);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    }
    auto warned = capture.Find("cannot parse node IP address");
    if (c.ip && c.want != "v4") {  // "bad" comes first in id order, before "v4"
      ASSERT_EQ(warned.size(), 1u);
      EXPECT_EQ(warned[0].Find("node_ip")->Text(), "not-an-ip");
      EXPECT_EQ(warned[0].Find("node_id")->Text(), "bad");
    }
  }
}

// The equality check shows that a restart error comes back unwrapped; null stays null, and a plain
// error gains code 2 with its text intact.
TEST(HandleKVErrorTest, StoreErrorsKeepTheirMark) {
  base::Error restart = keyvalue::NewRestartError(base::New("leader changed"));
  EXPECT_EQ(HandleKVError(restart), restart);
  EXPECT_FALSE(HandleKVError(nullptr));
  auto other = HandleKVError(base::New("item generation mismatch"));
  EXPECT_EQ(Code(other), 2);
  EXPECT_EQ(other.Text(), "item generation mismatch");
}

TEST(GetCurrentNodeTest, RegisteredOrFive) {
  auto inner = std::make_shared<keyvalue::fake::Client>();
  inner->SetNode("local", "10.0.0.9");
  keyvalue::fake::Faulty kv(inner);
  kv.SetConfig(keyvalue::config::Backend{
      .BelvarinKV = keyvalue::config::BelvarinKVConfig{.ClusterName = "c1"}});
  // Nothing is stored yet, and the answer is 5 rather than 2: a missing state loads without an
  // error and does not hold the local node.
  auto none = GetCurrentNode(base::Background(), kv);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(Code(none.error()), 5);
  EXPECT_EQ(none.error().Text(), "This node is not registered in cluster \"c1\"");

  globalstate::Cluster s = globalstate::NewCluster();
  s.Nodes["local"] = globalstate::NewNodeBuilder().Address("10.0.0.9").Build();
  ASSERT_FALSE(cluster::StoreState(base::Background(), kv, s));
  auto got = GetCurrentNode(base::Background(), kv);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Address, "10.0.0.9");
}

}  // namespace
}  // namespace korvel::commandline
