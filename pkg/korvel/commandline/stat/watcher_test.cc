/*
 * Runs a Watcher on a fake store and checks the values it sends. The fixture stores two nodes with
 * heartbeats; a test starts the feed, changes the store and reads until a value shows the change,
 * since values for earlier states may come first. Following makes sure the watchers run, for tests
 * whose change has to arrive by watch and not by the first reads. The failure tests expect the
 * empty value that ends the feed.
 */
#include "pkg/korvel/commandline/stat/watcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "pkg/korvel/commandline/stat/test_fixture.h"

namespace korvel::stat {
namespace {

using namespace std::chrono_literals;
using testing::HeartbeatKey;
using testing::kBg;

globalstate::Cluster TwoNodes() {
  auto c = globalstate::NewCluster();
  c.Nodes["n1"] = globalstate::NewNodeBuilder().Address("10.0.0.1").Build();
  c.Nodes["n2"] = globalstate::NewNodeBuilder().Address("10.0.0.2").Build();
  return c;
}

keyvalue::Member Leader(const std::string& node) {
  return keyvalue::Member{
      .Endpoints = {"127.0.0.1:1"}, .Status = keyvalue::MemberStatusLeader, .NodeId = node};
}

class FeedTest : public ::testing::Test {
 protected:
  FeedTest() {
    store_.State(TwoNodes());
    store_.Heartbeat(HeartbeatKey("n1"));
    store_.Heartbeat(HeartbeatKey("n2"));
  }

  void Start() { out_ = feed_->Watch(); }

  // Reads values until one satisfies `want`; fails when none does before the deadline or
  // the feed fails first.
  AggregatedState WaitFor(const std::function<bool(const AggregatedState&)>& want) {
    auto [ctx, cancel] = base::WithTimeout(kBg, 10s);
    for (;;) {
      // v itself is empty when Recv gave no value, as at the deadline; *v is empty when the feed
      // sent nullopt. Other values are dropped until want accepts one, and the 10 s cover the
      // whole wait, not one Recv.
      auto v = out_.Recv(ctx);
      if (!v || !*v) {
        ADD_FAILURE() << (v ? "the feed failed" : "no such value before the deadline");
        cancel();
        return {};
      }
      if (want(**v)) {
        cancel();
        return std::move(**v);
      }
    }
  }
  // Returns once the feed follows its inputs (the first value comes from one-off reads):
  // after it, a state change has come through the state watcher, started after the heartbeat
  // watcher.
  void Following() {
    WaitFor([](const AggregatedState&) { return true; });
    // n3 is missing from the state the constructor stored and is put only after the first value
    // was read, so a value with n3 cannot come from the first reads. The store keeps the three
    // nodes afterwards.
    auto c = TwoNodes();
    c.Nodes["n3"] = globalstate::NewNodeBuilder().Address("10.0.0.3").Build();
    store_.State(c);
    WaitFor([](const AggregatedState& v) { return v.State.Nodes.count("n3") == 1; });
  }
  // Reads values until the empty one; fails when it does not come before the deadline.
  void WaitForFailure() {
    auto [ctx, cancel] = base::WithTimeout(kBg, 10s);
    for (;;) {
      auto v = out_.Recv(ctx);
      if (!v) {
        ADD_FAILURE() << "no empty value before the deadline";
        break;
      }
      if (!*v) break;
    }
    cancel();
  }

  // store_ has to stand before feed_: the initializer of feed_ uses store_.kv, and members are
  // destroyed in reverse order, so the feed's task has ended before the store goes.
  testing::Store store_{"n1", "10.0.0.1", "alpha", "n1"};
  base::Chan<StateValue> out_;
  std::unique_ptr<Watcher> feed_ =
      std::make_unique<Watcher>(kBg, store_.kv, base::Chan<StateValue>(1));
};

// A node missing from the state counts as not active, so a test that waits for !Active must still
// look up its Status to know that the node is listed.
bool Active(const AggregatedState& v, const std::string& node) {
  auto it = v.State.Nodes.find(node);
  return it != v.State.Nodes.end() && it->second.Status == "Active";
}

TEST_F(FeedTest, FirstValueFromTheReads) {
  Start();
  auto v = WaitFor([](const AggregatedState&) { return true; });
  EXPECT_EQ(v.Name, "alpha");
  EXPECT_EQ(v.Master, "n1");
  EXPECT_EQ(v.Current, "n1");
  EXPECT_TRUE(Active(v, "n1"));
  EXPECT_TRUE(Active(v, "n2"));
}

TEST_F(FeedTest, StatePutGivesAValue) {
  Start();
  auto c = TwoNodes();
  c.Nodes["n3"] = globalstate::NewNodeBuilder().Address("10.0.0.3").Build();
  // This put races with the feed's first reads: n3 may come in the first value or in a later one,
  // and WaitFor accepts both. It has no heartbeat key, hence Inactive.
  store_.State(c);
  auto v = WaitFor([](const AggregatedState& v) { return v.State.Nodes.count("n3") == 1; });
  EXPECT_EQ(v.State.Nodes.at("n3").Status, "Inactive");
}

TEST_F(FeedTest, DeletedStateGivesNoNodes) {
  Start();
  ASSERT_FALSE(store_.kv->Delete(kBg, cluster::kStateKey));
  WaitFor([](const AggregatedState& v) { return v.State.Nodes.empty(); });
}

TEST_F(FeedTest, LostHeartbeatMakesTheNodeInactive) {
  Start();
  // Without this wait the key could expire before the first listing, and the test would pass
  // without the heartbeat watcher having reported the loss.
  Following();
  store_.inner->Expire(HeartbeatKey("n2"));
  auto v = WaitFor([](const AggregatedState& v) { return !Active(v, "n2"); });
  EXPECT_EQ(v.State.Nodes.at("n2").Status, "Inactive");
  EXPECT_TRUE(Active(v, "n1"));
}

TEST_F(FeedTest, NewLeaderMovesTheMaster) {
  Start();
  WaitFor([](const AggregatedState& v) { return v.Master == "n1"; });
  store_.inner->SetMembers({Leader("n2")});
  auto v = WaitFor([](const AggregatedState& v) { return v.Master == "n2"; });
  EXPECT_EQ(v.GetNodeMarks("n2"), " M");
  EXPECT_EQ(v.GetNodeMarks("n1"), "* ");
}

TEST_F(FeedTest, FailedLeaderReadLeavesTheMasterEmpty) {
  // Unlike a failed read of the state or the heartbeats, a failed leader read does not end the
  // feed: a value still comes, with Master empty. The member list is emptied too, so there is no
  // leader to find.
  store_.kv->Inject(keyvalue::fake::Faulty::Op::ClusterStatus, {.err = base::New("down")});
  store_.inner->SetMembers({});
  Start();
  EXPECT_EQ(WaitFor([](const AggregatedState&) { return true; }).Master, "");
}

TEST_F(FeedTest, WatchErrorGivesAnEmptyValue) {
  Start();
  Following();
  store_.kv->InjectWatchError(base::New("watch lost"));
  WaitForFailure();
  auto [ctx, cancel] = base::WithTimeout(kBg, 10s);
  // Recv returns when Done closes or at the deadline; ctx.Err() tells the two apart.
  feed_->Done().Recv(ctx);
  EXPECT_FALSE(ctx.Err()) << "the feed did not end";
  cancel();
}

TEST_F(FeedTest, FailedFirstReadGivesAnEmptyValue) {
  for (const std::string& key : {std::string(cluster::kStateKey), std::string("/ha/client")}) {
    SCOPED_TRACE(key);
    store_.kv->Inject(keyvalue::fake::Faulty::Op::Get,
                      {.err = base::New("read failed"), .key = key});
    feed_ = std::make_unique<Watcher>(kBg, store_.kv, base::Chan<StateValue>(1));
    Start();
    auto [ctx, cancel] = base::WithTimeout(kBg, 10s);
    // Read directly and not with WaitForFailure, which skips good values: here the empty value has
    // to be the very first.
    auto v = out_.Recv(ctx);
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, std::nullopt);
    cancel();
  }
}

// The store as the feed reads it: n2's heartbeat key goes right after the first listing of
// the heartbeat keys, before the heartbeat watcher reads them.
class LosesAfterListing : public keyvalue::fake::Client {
 public:
  base::Result<keyvalue::RangeResult> Get(const base::Context& ctx, std::string_view key,
                                          const keyvalue::KVOptions& opts = {}) override {
    // The listing is taken before the delete, so the caller gets n2 although the store has just
    // lost it. The exchange lets this happen once; later reads show the store as it is.
    auto r = Client::Get(ctx, key, opts);
    if (key == "/ha/client" && !lost_.exchange(true)) {
      EXPECT_FALSE(Delete(ctx, HeartbeatKey("n2")));
    }
    return r;
  }

 private:
  std::atomic<bool> lost_{false};
};

// A watcher that starts after the key is gone gets no delete event for it, so the feed has to
// replace its listing with what the heartbeat watcher reads at its start. A feed that kept the
// listing would still show n2 as Active in the value with n3.
TEST_F(FeedTest, HeartbeatGoneBeforeTheWatcherReadIsInactive) {
  auto client = std::make_shared<LosesAfterListing>();
  client->SetNode("n1", "10.0.0.1");
  ASSERT_FALSE(cluster::StoreState(kBg, *client, TwoNodes()));
  ASSERT_FALSE(client->Put(kBg, HeartbeatKey("n1"), "1"));
  ASSERT_FALSE(client->Put(kBg, HeartbeatKey("n2"), "1"));
  feed_ = std::make_unique<Watcher>(kBg, client, base::Chan<StateValue>(1));
  Start();
  EXPECT_TRUE(Active(WaitFor([](const AggregatedState&) { return true; }), "n2"))
      << "the first value shows the listing";
  // A value built after the watchers started: n2 has no heartbeat any more.
  auto c = TwoNodes();
  c.Nodes["n3"] = globalstate::NewNodeBuilder().Address("10.0.0.3").Build();
  ASSERT_FALSE(cluster::StoreState(kBg, *client, c));
  auto v = WaitFor([](const AggregatedState& v) { return v.State.Nodes.count("n3") == 1; });
  EXPECT_EQ(v.State.Nodes.at("n2").Status, "Inactive");
}

// A reader that stops reading: the feed waits in its send and Close still ends it.
TEST_F(FeedTest, CloseEndsAFeedWaitingToSend) {
  // The hook writes this on the feed's task and the test reads it after Close has waited for that
  // task, so a plain int is enough.
  int queued = 0;
  feed_ = std::make_unique<Watcher>(kBg, store_.kv, base::Chan<StateValue>(1), [&] { ++queued; });
  Start();
  WaitFor([](const AggregatedState&) { return true; });
  // The channel holds one value: with the first one taken, one more fits and a further one keeps
  // the feed waiting in its send. How far it gets before Close depends on timing, so the count is
  // only bounded from below.
  store_.State(globalstate::NewCluster());
  store_.State(TwoNodes());
  feed_->Close();
  EXPECT_GE(queued, 1);
}

}  // namespace
}  // namespace korvel::stat
