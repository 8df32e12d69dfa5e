/*
 * Drives Send and Wait against a fake store and a fake clock, covering refusals, the capability
 * stamp, the re-join and the ways a wait can end. Calls that may block run in a std::async task,
 * while the test thread changes the store or advances the clock and then collects the result.
 * PutState plays the master's part by overwriting the cluster state, and Outbox reads back what
 * was written.
 */
#include "pkg/korvel/commandline/outbox_sender.h"

#include <gtest/gtest.h>

#include <future>

#include "pkg/keyvalue/backend/fake/client.h"
#include "pkg/keyvalue/backend/fake/faulty.h"
#include "pkg/korvel/commandline/clierror/clierror.h"
#include "pkg/korvel/commandline/testing/standin_master.h"
#include "pkg/korvel/kvclient/cluster/state.h"
#include "pkg/korvel/kvclient/codec.h"
#include "pkg/korvel/localconf/config.h"

namespace korvel::commandline {
namespace {

using namespace std::chrono_literals;

constexpr const char* kLocal = "0123456789abcdef";
// Ends in the same id as kLocal, since a request goes to the outbox of the node that sends it,
// even when it concerns another node.
constexpr const char* kOutbox = "/ha/korvel/members/outbox/0123456789abcdef/";

int Code(const base::Error& e) {
  const auto* c = clierror::As(e);
  return c ? c->Code() : -1;
}

// The cluster id reported here decides whether a registered node may re-join: an empty one allows
// it, c1 refuses it.
class Loader : public localconf::LocalConfigLoader {
 public:
  explicit Loader(std::string cluster) : cluster_(std::move(cluster)) {}
  base::Result<localconf::Config> LoadLocalConfig() override {
    auto c = localconf::New();
    c.Backend.SetClusterId(cluster_);
    return c;
  }

 private:
  std::string cluster_;
};

class SenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kv_ = std::make_shared<keyvalue::fake::Client>();
    kv_->SetNode(kLocal, "10.0.0.1");
  }
  // Replaces the whole state, so a node left out of the map is gone afterwards; the Wait test uses
  // this to show a leave as done.
  void PutState(std::vector<std::string> caps, std::map<std::string, std::string> nodes) {
    globalstate::Cluster s = globalstate::NewCluster();
    s.Capabilities = proto::Capabilities(caps.begin(), caps.end());
    for (const auto& [id, status] : nodes) {
      s.Nodes[id] = globalstate::NewNodeBuilder().Status(status).Build();
    }
    ASSERT_FALSE(cluster::StoreState(ctx_, *kv_, s));
  }
  // The outbox messages in the order they were written.
  std::vector<proto::OutboxMessage> Outbox() {
    auto got = kv_->Get(ctx_, kOutbox, {keyvalue::WithPrefix()});
    EXPECT_TRUE(got.has_value());
    got->Sort();
    std::vector<proto::OutboxMessage> out;
    for (const auto& item : got->Kvs) {
      proto::OutboxMessage m;
      EXPECT_FALSE(kvclient::Unmarshal(item.Value, m));
      out.push_back(m);
    }
    return out;
  }
  static proto::OutboxMessage Leave(std::string node) {
    return {.Type = std::string(proto::kNodeLeave), .Data = {.NodeLeave = proto::NodeLeave{node}}};
  }
  static proto::OutboxMessage Join(std::shared_ptr<localconf::LocalConfigLoader> l) {
    return {.Type = std::string(proto::kNodeJoin),
            .Data = {.NodeJoin = proto::NodeJoin{}},
            .Config = std::move(l)};
  }

  base::Context ctx_ = base::Background();
  base::FakeClock clock_;
  std::shared_ptr<keyvalue::fake::Client> kv_;
};

// The local node is registered, so both joins run into the already-registered rule, and the loader
// alone decides between 14 and 1.
TEST_F(SenderTest, RuleCodes) {
  struct Case {
    const char* name;
    proto::OutboxMessage msg;
    int code;
    std::string text;
  } cases[] = {
      {"not registered", Leave("n7"), 5, "node \"n7\" is not registered"},
      {"unexpected state", Leave("n2"), 1,
       "node \"n2\" is in unexpected state (actual \"pending\", expected [\"ok\" \"suspended\"])"},
      {"already registered, configuration names a cluster", Join(std::make_shared<Loader>("c1")),
       14, "this node is already registered in cluster"},
      {"already registered, no loader", Join(nullptr), 1, "invalid service configuration"},
  };
  PutState({"basic"}, {{kLocal, "ok"}, {"n2", "pending"}});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    OutboxSender s(c.msg, clock_);
    auto err = s.Send(ctx_, *kv_);
    EXPECT_EQ(Code(err), c.code);
    // Only the start is compared, so a rule's text may go on after the expected part.
    EXPECT_EQ(err.Text().substr(0, c.text.size()), c.text);
    EXPECT_EQ(s.Key(), "");
  }
  EXPECT_TRUE(Outbox().empty());
}

TEST_F(SenderTest, CapabilityRuleAndStamp) {
  PutState({"pr", "basic"}, {{kLocal, "ok"}});
  proto::OutboxMessage tokens{.Type = std::string(proto::kNodeSuspend),
                              .Data = {.NodeSuspend = proto::NodeSuspend{kLocal, {{"t1", ""}}}}};
  auto err = OutboxSender(tokens, clock_).Send(ctx_, *kv_);
  EXPECT_EQ(Code(err), 1);
  EXPECT_EQ(err.Text(), "suspend tokens are not supported by cluster capabilities");

  proto::OutboxMessage leave = Leave(kLocal);
  // An unsupported value set by the caller must not reach the store; the stamp replaces it.
  leave.Capabilities = {"xyz"};
  OutboxSender s(leave, clock_);
  int filled = 0;
  s.Fill([&](proto::OutboxMessage& m, const globalstate::Cluster& st) -> base::Error {
    ++filled;
    EXPECT_TRUE(st.Nodes.count(kLocal));
    m.Data.NodeLeave->NodeId = kLocal;
    return nullptr;
  });
  ASSERT_FALSE(s.Send(ctx_, *kv_));
  EXPECT_EQ(filled, 1);
  EXPECT_EQ(s.Key().rfind(kOutbox, 0), 0u);
  auto out = Outbox();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Capabilities, (proto::Capabilities{"basic", "pr"}));  // the supported order
}

// The outbox is read twice: during the pause it holds the leave alone, and once the clock has
// moved 300 ms the join follows it.
TEST_F(SenderTest, RejoinWritesLeaveThenJoinAfterThePause) {
  PutState({"basic"}, {{kLocal, "ok"}});
  OutboxSender s(Join(std::make_shared<Loader>("")), clock_);
  auto done = std::async(std::launch::async, [&] { return s.Send(ctx_, *kv_); });
  // Once the pause's timer is armed the leave has been written, so the outbox can be read without
  // racing Send.
  clock_.BlockUntilArmed(1);
  auto before = Outbox();
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(before[0].Type, proto::kNodeLeave);
  EXPECT_EQ(before[0].Data.NodeLeave->NodeId, kLocal);
  EXPECT_EQ(clock_.NextDeadline(), std::optional<base::Duration>(300ms));
  clock_.Advance(300ms);
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  EXPECT_FALSE(done.get());
  auto after = Outbox();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[1].Type, proto::kNodeJoin);
  ASSERT_NE(s.Key(), "");
  auto joinKey = kv_->Get(ctx_, s.Key());
  ASSERT_EQ(joinKey->Kvs.size(), 1u);  // the wait follows the join
}

// Apart from NotSent, a case sends a leave for n2, brings about one ending and checks what Wait
// returns. Success needs both the key deleted and n2 removed from the state.
TEST_F(SenderTest, Wait) {
  enum What { Gone, PutThenDelete, Expire, Timeout, WatchError, Interrupt, Rejected, NotSent };
  struct Case {
    const char* name;
    What what;
    int code;  // 0: success; -2: the cancellation itself
  } cases[] = {
      {"already gone", Gone, 0},
      {"put then delete", PutThenDelete, 0},
      {"expiry keeps waiting", Expire, 15},
      {"time-out", Timeout, 15},
      {"watch error", WatchError, 2},
      {"interrupt", Interrupt, -2},
      {"effect missing", Rejected, 11},
      {"not sent", NotSent, 11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Run again for each case to get a store without the keys and state of the case before.
    SetUp();
    auto faulty = std::make_shared<keyvalue::fake::Faulty>(kv_);
    PutState({"basic"}, {{kLocal, "ok"}, {"n2", "ok"}});
    OutboxSender s(Leave("n2"), clock_);
    if (c.what != NotSent) {
      ASSERT_FALSE(s.Send(ctx_, *faulty));
    }
    auto [ctx, cancel] = base::WithCancel(ctx_);
    auto removeNode = [&] { PutState({"basic"}, {{kLocal, "ok"}}); };
    if (c.what == Gone) {
      removeNode();
      ASSERT_FALSE(kv_->Delete(ctx_, s.Key()));
    }
    // ctx is copied by an init capture because a lambda cannot capture a structured binding
    // directly before C++20.
    auto done =
        std::async(std::launch::async, [&, ctx = ctx] { return s.Wait(ctx, *faulty, 10s); });
    switch (c.what) {
      case PutThenDelete:
        ASSERT_FALSE(kv_->Put(ctx_, s.Key(), "x"));
        // The node goes before the key: Wait reloads the state once it sees the deletion and would
        // answer 11 if n2 were still there.
        removeNode();
        ASSERT_FALSE(kv_->Delete(ctx_, s.Key()));
        break;
      case Expire:
        clock_.BlockUntilArmed(1);  // watching, with the time-out armed
        // The expiry alone must not end the wait; the 10 s that follow do, hence 15.
        kv_->Expire(s.Key());
        clock_.Advance(10s);
        break;
      case Timeout:
        clock_.BlockUntilArmed(1);
        clock_.Advance(10s);
        break;
      case WatchError:
        clock_.BlockUntilArmed(1);
        faulty->InjectWatchError(base::New("stream reset"));
        break;
      case Interrupt:
        clock_.BlockUntilArmed(1);
        cancel();
        break;
      case Rejected:
        // n2 stays in the state, so the consumed request counts as rejected.
        ASSERT_FALSE(kv_->Delete(ctx_, s.Key()));
        break;
      default:
        break;
    }
    ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
    auto err = done.get();
    if (c.code == 0) {
      EXPECT_FALSE(err) << err.Text();
    } else if (c.code == -2) {
      // The bare cancellation must come back, because the runner compares with base::Canceled to
      // report an interrupt.
      EXPECT_EQ(err, base::Canceled);
    } else {
      EXPECT_EQ(Code(err), c.code) << err.Text();
    }
    if (c.what == Timeout || c.what == Expire) {
      EXPECT_EQ(err.Text(),
                "10s timeout elapsed while waiting for a response from the korvel master instance");
    }
    if (c.what == WatchError) {
      EXPECT_EQ(err.Text(), "failed to watch key \"" + s.Key() + "\": stream reset");
    }
    cancel();
  }
}

// Here another party consumes the request: a master that applies it gives 0, one that only deletes
// it 11, and one that never reacts 15.
TEST_F(SenderTest, RoundTripWithTheStandInMaster) {
  using Mode = testing::StandInMaster::Mode;
  struct Case {
    Mode mode;
    int code;
  } cases[] = {{Mode::Apply, 0}, {Mode::DeleteOnly, 11}, {Mode::Never, 15}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    SetUp();
    // With ob:nst the rules accept suspend tokens, which the cluster with only pr and basic
    // refuses above.
    PutState({"basic", "ob:nst"}, {{kLocal, "ok"}, {"n2", "ok"}});
    testing::StandInMaster master(kv_, c.mode);
    master.WaitReady();
    proto::OutboxMessage suspend{
        .Type = std::string(proto::kNodeSuspend),
        .Data = {.NodeSuspend = proto::NodeSuspend{"n2", {{"t1", "maintenance"}}}}};
    OutboxSender s(suspend, clock_);
    ASSERT_FALSE(s.Send(ctx_, *kv_));
    auto done = std::async(std::launch::async, [&] { return s.Wait(ctx_, *kv_, 5s); });
    // The clock has to move in this mode alone: the others end by the deletion, and on a clock
    // that stands still the 5 s never pass.
    if (c.mode == Mode::Never) {
      clock_.BlockUntilArmed(1);
      clock_.Advance(5s);
    }
    ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
    auto err = done.get();
    if (c.code == 0) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      EXPECT_EQ(Code(err), c.code) << err.Text();
    }
  }
}

}  // namespace
}  // namespace korvel::commandline
