// Helpers of the master message tests: an unstarted MasterLoop over the in-memory store with
// a heartbeat watcher and a configuration monitor of the test's own, and decoded inbox items.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/heartbeat/watcher.h"
#include "pkg/korvel/globalconf/param.h"
#include "pkg/korvel/kvclient/cluster/state.h"
#include "pkg/korvel/kvclient/codec.h"
#include "pkg/korvel/monitor/master_messages.h"
#include "pkg/korvel/monitor/test_util.h"
#include "pkg/korvel/monitor/testing/fake_config_monitor.h"

namespace korvel::monitor::testing {

inline constexpr std::string_view kInboxPrefix = "/ha/korvel/members/inbox/";

// An inbox item: the recipient, the message id and the message.
struct Decoded {
  std::string node, id;
  proto::InboxMessage msg;

  static Decoded Of(const keyvalue::KeyValue& kv) {
    Decoded d;
    std::string rest = kv.Key.substr(kInboxPrefix.size());
    d.node = rest.substr(0, rest.find('/'));
    d.id = rest.substr(rest.find('/') + 1);
    EXPECT_TRUE(kv.Key.starts_with(kInboxPrefix)) << kv.Key;
    EXPECT_FALSE(kvclient::Unmarshal(kv.Value, d.msg)) << kv.Key;
    return d;
  }
};

struct MasterFixture {
  explicit MasterFixture(std::string cluster = "c1", std::string masterId = "m1")
      : kv(std::make_shared<clusterClient>(std::move(cluster))) {
    kv->SetNode(masterId, "10.0.0.100");
    Collect(false);
  }
  void Collect(bool on) {
    config.Set(globalconf::COLLECT_PROBLEM_REPORT_ON_NODE_CRASH, globalconf::Value::OfBool(on));
  }
  ~MasterFixture() { hb->Close(); }

  // Heartbeat keys for the nodes; call before Seed.
  void Online(const std::vector<std::string>& ids) {
    for (const auto& id : ids) {
      ASSERT_FALSE(kv->Put(base::Background(), "/ha/client/" + id + "/1/heartbeat", "hb"));
    }
  }
  void Seed(std::map<std::string, globalstate::Node> nodes) {
    ASSERT_FALSE(hb->WithoutInitialEvents().WatchAll());
    globalstate::Cluster c = globalstate::NewCluster();
    c.Nodes = std::move(nodes);
    ASSERT_FALSE(cluster::StoreState(base::Background(), *kv, c));
    ASSERT_FALSE(loop.LoadForTest(base::Background()));
  }
  // Every inbox message in the store, by key.
  std::vector<Decoded> Inbox() {
    auto got = kv->Get(base::Background(), kInboxPrefix, {keyvalue::WithPrefix()});
    EXPECT_TRUE(got.has_value());
    std::vector<Decoded> out;
    if (!got) return out;
    got->Sort();
    for (const auto& item : got->Kvs) out.push_back(Decoded::Of(item));
    return out;
  }

  std::shared_ptr<clusterClient> kv;
  std::shared_ptr<heartbeat::Watcher> hb =
      std::make_shared<heartbeat::Watcher>(base::Background(), kv);
  FakeConfigMonitor config;
  base::FakeClock clock{base::Time::Date(2024, 3, 5, 10, 20, 30, 500000000)};
  MasterLoop loop{kv, hb, scripting::Default(), {.Clock = &clock, .ConfigMonitor = &config}};
};

}  // namespace korvel::monitor::testing
