/*
 * Drives the syncer with a fake store, fake scripts and a fake clock. Two tests call makeReport
 * directly while the syncer's own thread is held in its initial delay, since they don't move the
 * clock; the third advances the clock and follows the loop through its log records. The scripts'
 * output is set by the test, and a hook can change the store between makeReport's two state loads.
 */
#include "pkg/korvel/monitor/resource-syncer/syncer.h"

#include <gtest/gtest.h>

#include "pkg/base/stream.h"
#include "pkg/keyvalue/backend/fake/client.h"
#include "pkg/korvel/globalstate/cluster.h"
#include "pkg/korvel/kvclient/cluster/state.h"
#include "pkg/korvel/kvclient/codec.h"
#include "pkg/logging/capture.h"
#include "pkg/scripting/fake.h"
#include "pkg/scripting/options.h"

namespace korvel::resource_syncer {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSelf = "00000000000000aa";

using scripting::StringReader;

// "enumerate" prints the configured triples; a hook runs during the enumeration.
class EnumScripts : public scripting::Interface {
 public:
  // Applies the options to find the output handler, then feeds it the prepared text in place of
  // real script output. An empty text stands for a node without resources.
  base::Error RunAll(const base::Context&, std::string_view name,
                     const std::vector<scripting::Op>& ops) override {
    scripting::ScriptOps o;
    o.Apply(ops);
    EXPECT_EQ(name, "enumerate");
    // Runs after makeReport's first state load and before its second, which is the window the
    // version check covers.
    if (during) during();
    StringReader r(output);
    if (o.OutputHandler) o.OutputHandler(r);
    return nullptr;
  }
  std::string output;
  std::function<void()> during;
};

// Builds a state in which kSelf is registered with the given resources and version.
globalstate::Cluster StateWith(uint64_t version, globalstate::ResourceMap rs) {
  globalstate::Cluster c = globalstate::NewCluster();
  c.Capabilities = proto::SupportedCapabilities();  // keeps the resources version
  globalstate::Node n;
  n.Resources.Content = std::move(rs);
  n.Resources.Version = version;
  c.Nodes[kSelf] = n;
  return c;
}

// The syncer keeps references to the clock and the scripts, so both are fixture members and
// outlive a syncer created in a test body.
struct SyncerTest : ::testing::Test {
  base::FakeClock clock;
  std::shared_ptr<keyvalue::fake::Client> store = std::make_shared<keyvalue::fake::Client>();
  EnumScripts scripts;
  logging::CaptureForTest cap;

  void SetUp() override { store->SetNode(kSelf, "10.0.0.1"); }
  void Store(const globalstate::Cluster& c) {
    ASSERT_FALSE(cluster::StoreState(base::Background(), *store, c));
  }
  // Construction also starts the background thread, which then waits on the fake clock.
  std::unique_ptr<S> Make(base::Duration period = 1h) {
    return NewWithClockAndScripts(base::Background(), store, period, clock, scripts);
  }
  // A failed read marks the test as failed and gives an empty list, so the caller can go on.
  std::vector<keyvalue::KeyValue> Outbox() {
    auto r = store->Get(base::Background(), "/ha/korvel/members/outbox/",
                        {keyvalue::WithPrefix()});
    EXPECT_TRUE(r.has_value());
    return r ? r->Kvs : std::vector<keyvalue::KeyValue>{};
  }
};

globalstate::Resource Res(int64_t prio, std::string path) {
  globalstate::Resource r;
  r.Priority = prio;
  r.Path = std::move(path);
  return r;
}

// An enumerated resource takes three lines, priority, name and path, so "1", "nfs-a", "/a" matches
// Res(1, "/a").
TEST_F(SyncerTest, ReportTable) {
  globalstate::ResourceMap registered = {{"nfs-a", Res(1, "/a")}};
  auto broken = registered;
  // The enumeration carries no broken mark, so this row would fail if IsEqual took the mark into
  // account.
  broken["nfs-a"].Broken = proto::Broken{};
  struct {
    const char* name;
    globalstate::ResourceMap stored;
    std::string enumerated;
    bool report;
  } cases[] = {
      {"equal", registered, "1\nnfs-a\n/a\n", false},
      {"broken marks not compared", broken, "1\nnfs-a\n/a\n", false},
      {"one more", registered, "1\nnfs-a\n/a\n2\nnfs-b\n/b\n", true},
      {"one fewer", registered, "", true},
      {"path changed", registered, "1\nnfs-a\n/other\n", true},
      {"priority changed", registered, "7\nnfs-a\n/a\n", true},
  };
  auto s = Make();
  for (const auto& c : cases) {
    Store(StateWith(5, c.stored));
    scripts.output = c.enumerated;
    auto msg = s->makeReport();
    ASSERT_EQ(msg.has_value(), c.report) << c.name;
    if (!msg) continue;
    EXPECT_EQ(msg->Type, proto::OutboxMsgType(proto::kResourceList)) << c.name;
    ASSERT_TRUE(msg->Data.ResourceList) << c.name;
    EXPECT_EQ(msg->Data.ResourceList->VersionGuard, 5u) << c.name;
  }
  EXPECT_TRUE(cap.Has("skip sending a report since cluster state is synchronized"));
}

TEST_F(SyncerTest, SkipsWhenNotRegisteredOrChangedDuringEnumeration) {
  auto s = Make();
  Store(globalstate::NewCluster());
  EXPECT_FALSE(s->makeReport());
  EXPECT_TRUE(
      cap.Has("skip sending a report since the local node is not registered in the cluster (1)"));

  Store(StateWith(5, {}));
  scripts.output = "1\nnfs-a\n/a\n";
  // The stored list is empty and one resource is enumerated, so a report is due; the move from
  // version 5 to 6 is what holds it back.
  scripts.during = [&] { Store(StateWith(6, {})); };
  EXPECT_FALSE(s->makeReport());
  auto rec = cap.Find(
      "skip sending a report since cluster state was modified while resources were being "
      "enumerated");
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0].Find("orig_version")->Text(), "5");
  EXPECT_EQ(rec[0].Find("new_version")->Text(), "6");

  // This time the hook removes the node, so the second lookup fails after the first has succeeded.
  scripts.during = [&] { Store(globalstate::NewCluster()); };
  Store(StateWith(5, {}));
  EXPECT_FALSE(s->makeReport());
  EXPECT_TRUE(
      cap.Has("skip sending a report since the local node is not registered in the cluster (2)"));
  s->Stop();
}

TEST_F(SyncerTest, DelaysAndPeriodicReport) {
  Store(StateWith(5, {}));
  // The stored list is empty, so this resource makes the first cycle send a report.
  scripts.output = "3\nnfs-a\n/a\n";
  auto s = Make(4min);
  auto first = cap.WaitFor("wait for initial delay to elapse");
  // The delay is logged before the sleep begins, so the deadline can be read only once the clock
  // has a waiter.
  clock.BlockUntilArmed(1);
  base::Duration d = *clock.NextDeadline();
  EXPECT_GE(d, 1min);
  EXPECT_LE(d, 10min);
  // The random part is drawn in whole minutes, so there must be no remainder.
  EXPECT_EQ(d % 1min, base::Duration::zero());
  EXPECT_EQ(first.Find("delay")->Text(), base::FormatDuration(d));
  clock.Advance(d);
  cap.WaitFor("successfully sent periodic report on registered resources");
  ASSERT_EQ(Outbox().size(), 1u);
  auto next = cap.WaitFor("wait for periodic delay to elapse");
  clock.BlockUntilArmed(1);
  base::Duration p = *clock.NextDeadline();
  // The deadline counts from the advanced time: the 4-minute period plus 0 to 9 random minutes
  // gives 4 to 13.
  EXPECT_GE(p, 4min);
  EXPECT_LE(p, 13min);
  EXPECT_EQ(next.Find("delay")->Text(), base::FormatDuration(p));
  s->SetPeriod(24h);
  EXPECT_EQ(cap.Find("set sync period")[0].Find("period")->Text(), "24h0m0s");
  s->Stop();  // during a wait: at once
  EXPECT_TRUE(cap.Has("stop"));
}

}  // namespace
}  // namespace korvel::resource_syncer
