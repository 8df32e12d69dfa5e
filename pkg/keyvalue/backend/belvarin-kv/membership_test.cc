/*
 * Checks status-key parsing directly, then the watchers and the master-change delay against a
 * simulated cluster with a manual clock. Memberships are compared as short strings, so one
 * expectation covers epoch, servers and leader. Tests wait for a log record or a timer before
 * moving on, since events are handled on other threads. The last test mixes subscribers, status
 * reads and leader changes to exercise the locking.
 */
#include "pkg/keyvalue/backend/belvarin-kv/membership.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "pkg/keyvalue/backend/belvarin-kv/test_util.h"
#include "pkg/logging/capture.h"

namespace korvel::keyvalue::belvarin_kv {
namespace {

constexpr char kLocal[] = "00000000000000a2";  // the node of server 2

// "e<epoch> <port>:<L|F> ..." in port order.
std::string Show(const MemberEvent& e) {
  std::vector<std::string> ms;
  for (const auto& m : e.Members) {
    std::string ep = m.Endpoints.empty() ? "?" : m.Endpoints[0];
    ms.push_back(ep.substr(ep.rfind(':') + 1) + (m.Status == MemberStatusLeader ? ":L" : ":F"));
  }
  // Sorted so that the expected strings do not depend on the order of members in the event.
  std::sort(ms.begin(), ms.end());
  std::string out = fmt::format("e{}", e.Epoch);
  for (auto& m : ms) out += " " + m;
  return out;
}

std::string NextShown(MemberWatcher& w) {
  auto e = Next(w.Chan());
  return e ? Show(*e) : "none";
}

TEST(StatusKeys, Pattern) {
  // The value is valid for every case, so the outcome depends on the key alone.
  const std::string v = R"({"id": 2, "host_id": "00000000000000a2", "ipaddr": "10.0.0.2:7002"})";
  const std::pair<std::string, int> cases[] = {  // 0: ignored, 1: server, 2: master
      {"_/cluster/master", 2},         {"_/cluster/1/mds/2", 1},
      {"_/cluster/c1/mds/x9", 1},      {"_/cluster/1/mds/2/x", 0},
      {"_/clusterX/1/mds/2", 0},       {"_/cluster/1/mds/", 0},
      {"_/cluster/a-b/mds/1", 0},      {"x_/cluster/master", 0},
      {"_/cluster/masterx", 0},        {"_/cluster/1/osd/2", 0},
  };
  for (const auto& [key, want] : cases) {
    auto s = getMdsStatus(key, v);
    EXPECT_EQ(s ? (s->master ? 2 : 1) : 0, want) << key;
  }
}

TEST(StatusKeys, Values) {
  struct Case {
    std::string value;
    std::optional<uint64_t> id;  // nullopt: refused with a record
  };
  // The first id is the largest 64-bit value and the fifth is one more, which must be refused, not
  // wrapped to 0. The second case shows that field names match whatever their case and that extra
  // fields are ignored.
  const Case cases[] = {
      {R"({"id": 18446744073709551615, "host_id": "h", "ipaddr": "a"})", 18446744073709551615u},
      {R"({"ID": 7, "Host_Id": "h", "IPADDR": "a", "other": 1})", 7},
      {R"({"id": 7.0, "host_id": "h"})", std::nullopt},
      {R"({"id": -1})", std::nullopt},
      {R"({"id": 18446744073709551616})", std::nullopt},
      {R"({"id": 1, "host_id": 5})", std::nullopt},
      {R"([1])", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.value);
    logging::CaptureForTest cap;
    auto s = getMdsStatus("_/cluster/master", tc.value);
    ASSERT_EQ(s.has_value(), tc.id.has_value());
    // A refusal must leave exactly one log record, and an accepted value none.
    EXPECT_EQ(cap.Records().size(), tc.id ? 0u : 1u);
    if (s) {
      EXPECT_EQ(s->Id, *tc.id);
      EXPECT_EQ(s->HostId, "h");
      EXPECT_EQ(s->Address, "a");
    }
  }
  // The quote at the end of the address breaks the round trip if marshal does not escape it.
  mdsStatus s{42, "00000000000000a1", "[fe80::1]:7001\"", false};
  auto back = getMdsStatus("_/cluster/1/mds/42", marshal(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Id, 42u);
  EXPECT_EQ(back->HostId, s.HostId);
  EXPECT_EQ(back->Address, s.Address);
}

class MembershipTest : public BackendTest {
 protected:
  // 0xa2 makes server 2 the local node, matching kLocal.
  MembershipTest() : BackendTest(0xa2) {}
  std::unique_ptr<MemberWatcher> Subscribe(Belvarin& c) {
    auto w = c.NewMemberWatcher(bg);
    EXPECT_FALSE(w->Watch());
    return w;
  }
  // Writes server 3's status key again, unchanged: a change that moves no leadership.
  void TouchServer3() {
    auto v = fx.cluster->Get("_/cluster/c1/mds/3");
    ASSERT_TRUE(v);
    fx.cluster->Put("_/cluster/c1/mds/3", v->value, v->ttl);
  }
};

TEST_F(MembershipTest, PlainWatcherFollowsTheKeys) {
  Belvarin& c = Open(Cfg(0));
  auto st = c.ClusterStatus(bg).value();
  EXPECT_EQ(st.LeaderId, "00000000000000a1");
  EXPECT_EQ(st.EpochGeneration, fx.cluster->Get("_/cluster/master")->generation);
  auto w = Subscribe(c);
  // The first epoch is 1 because the initial read already contains one master record.
  EXPECT_EQ(NextShown(*w), "e1 7001:L 7002:F 7003:F");
  fx.cluster->SetLeader(3);
  EXPECT_EQ(NextShown(*w), "e2 7001:F 7002:F 7003:L");
  // Every status key deleted: at the end the empty membership.
  // A deletion removes the server its value names.
  fx.cluster->Delete("_/cluster/master");
  // The deleted master record named server 3, so 7003 disappears although its own key still
  // exists. The epoch stays at 2, as only writes raise it.
  EXPECT_EQ(NextShown(*w), "e2 7001:F 7002:F");
  for (int id = 1; id <= 3; ++id) {
    fx.cluster->Delete(fmt::format("_/cluster/c1/mds/{}", id));
    // Read on every pass because the watcher's channel is unbuffered. The map is already empty
    // after server 2; deleting server 3's key sends the empty membership once more.
    std::string got = NextShown(*w);
    if (id == 3) {
      EXPECT_EQ(got, "e0");
    }
  }
  w->Close();
}

TEST_F(MembershipTest, GracePeriodHidesLeadershipMovingHere) {
  Belvarin& c = Open(Cfg(20));
  logging::CaptureForTest cap;
  auto w = Subscribe(c);
  EXPECT_EQ(NextShown(*w), "e1 7001:L 7002:F 7003:F");
  // This read also makes the delay remember the generation that it must report during the grace
  // period.
  const uint64_t gen1 = c.ClusterStatus(bg).value().EpochGeneration;
  fx.cluster->SetLeader(2);
  // The record shows that the change has been handled, so the empty channel checked below means a
  // withheld event and not a late one.
  auto start = cap.WaitFor("start grace period");
  EXPECT_EQ(start.Find("actual_master_node_id")->Text(), kLocal);
  EXPECT_EQ(start.Find("grace_period")->Text(), "20s");
  EXPECT_FALSE(w->Chan().TryRecv());
  auto st = c.ClusterStatus(bg).value();
  EXPECT_EQ(st.LeaderId, "00000000000000a1");
  EXPECT_EQ(st.EpochGeneration, gen1);
  EXPECT_TRUE(cap.Has("replace master id in ClusterStatus() during grace period"));
  // Another change is shown with the previous leader and one epoch lower.
  TouchServer3();
  EXPECT_EQ(NextShown(*w), "e1 7001:L 7002:F 7003:F");
  // A subscriber joining during the grace period must get the same adjusted view as the earlier
  // one.
  auto late = Subscribe(c);
  EXPECT_EQ(NextShown(*late), "e1 7001:L 7002:F 7003:F");
  fx.clock.Advance(20s);
  // Nothing changed in the cluster here; the expired timer alone publishes the true epoch 2 with
  // server 2 leading.
  EXPECT_EQ(NextShown(*w), "e2 7001:F 7002:L 7003:F");
  EXPECT_EQ(NextShown(*late), "e2 7001:F 7002:L 7003:F");
  EXPECT_EQ(cap.Find("end grace period").at(0).Find("master")->Text().find(kLocal) !=
                std::string::npos,
            true);
  EXPECT_EQ(c.ClusterStatus(bg).value().LeaderId, kLocal);

  // The master record rewritten while the local server leads: a grace period without leader.
  fx.cluster->RewriteMaster();
  // The rewrite raises the true epoch to 3, shown as 2, and nobody leads because there is no
  // previous leader to name.
  EXPECT_EQ(NextShown(*w), "e2 7001:F 7002:F 7003:F");
  EXPECT_EQ(NextShown(*late), "e2 7001:F 7002:F 7003:F");
  EXPECT_TRUE(cap.Has("start grace period, new master on the same node"));
  EXPECT_EQ(c.ClusterStatus(bg).value().LeaderId, "");

  // Leadership leaving the local node ends the grace period at once.
  fx.cluster->SetLeader(3);
  // The fourth write of the master key. It is shown unadjusted, since the grace period ended
  // before the event was published.
  EXPECT_EQ(NextShown(*w), "e4 7001:F 7002:F 7003:L");
  EXPECT_TRUE(cap.Has("prematurely terminate grace period, since local node ceased to be master"));
  EXPECT_EQ(c.ClusterStatus(bg).value().LeaderId, "00000000000000a3");
  w->Close();
  late->Close();
}

TEST_F(MembershipTest, GraceBeforeAnyStatusReadReportsGenerationZero) {
  Belvarin& c = Open(Cfg(20));
  logging::CaptureForTest cap;
  auto w = Subscribe(c);
  // Takes the first event without reading ClusterStatus, so no generation has been remembered when
  // the grace period starts.
  Next(w->Chan());
  fx.cluster->SetLeader(2);
  cap.WaitFor("start grace period");
  auto st = c.ClusterStatus(bg).value();
  EXPECT_EQ(st.LeaderId, "00000000000000a1");
  EXPECT_EQ(st.EpochGeneration, 0u);
  w->Close();
}

TEST_F(MembershipTest, SubscriberClosingDuringItsBlockedDelivery) {
  Belvarin& c = Open(Cfg(20));
  auto stuck = Subscribe(c);  // never reads: its slot holds the first event
  // Subscribed second, so each delivery round reaches it only after `stuck`.
  auto reader = Subscribe(c);
  EXPECT_EQ(NextShown(*reader), "e1 7001:L 7002:F 7003:F");
  TouchServer3();  // the delivery to `stuck` waits for room
  EXPECT_FALSE(reader->Chan().TryRecv());
  // Close must cancel the blocked send before asking for the list lock, which the delivery holds;
  // otherwise both would wait for each other. The reader then gets its event.
  Within([&] { stuck->Close(); });
  EXPECT_EQ(NextShown(*reader), "e1 7001:L 7002:F 7003:F");
  reader->Close();
}

TEST_F(MembershipTest, InnerFailureReachesSubscribersThenTheDelayRecovers) {
  Belvarin& c = Open(Cfg(20));
  auto w = Subscribe(c);
  EXPECT_EQ(NextShown(*w), "e1 7001:L 7002:F 7003:F");
  fx.cluster->BlockUntilHeld(1);  // the fault meets the watch after the held one
  fx.cluster->AddFault(sim::Fault{.code = 1, .op = sim::kWatch, .key_prefix = "_/cluster"});
  TouchServer3();  // answers the held watch; the next one fails and ends the stream
  EXPECT_EQ(NextShown(*w), "e1 7001:L 7002:F 7003:F");
  auto err = Next(w->Error());
  ASSERT_TRUE(err && *err);
  // The delay reopens its inner watcher after the first back-off step.
  base::Time now = fx.clock.Now();
  // The clock may move only after the back-off timer is set; advancing earlier would leave that
  // timer waiting for time that never comes.
  Within([&] { fx.clock.BlockUntilTimerAt(now + 10ms); });
  fx.clock.Advance(10ms);
  // The reopened watcher counts from zero again, so its first membership is epoch 1, and the next
  // change of leader gives 2.
  EXPECT_EQ(NextShown(*w), "e1 7001:L 7002:F 7003:F");
  fx.cluster->SetLeader(3);
  EXPECT_EQ(NextShown(*w), "e2 7001:F 7002:F 7003:L");
  w->Close();
}

TEST_F(MembershipTest, SubscribersStatusAndGraceTimerTogether) {
  Belvarin& c = Open(Cfg(20));
  auto [ctx, cancel] = base::WithCancel(bg);
  std::vector<std::unique_ptr<MemberWatcher>> subs;
  for (int i = 0; i < 3; ++i) subs.push_back(Subscribe(c));
  std::vector<std::jthread> readers;
  std::atomic<int> events{0};
  for (auto& s : subs) {
    readers.emplace_back([&, ch = s->Chan()] {
      while (ch.Recv(ctx)) events++;
    });
  }
  std::jthread status([&] {
    for (int i = 0; i < 200 && !ctx.Err(); ++i) EXPECT_TRUE(c.ClusterStatus(bg));
  });
  std::jthread churn([&] {
    for (int i = 0; i < 20; ++i) {
      auto s = c.NewMemberWatcher(bg);
      EXPECT_FALSE(s->Watch());
      s->Close();
    }
  });
  // A move to server 2 starts a 20s grace period that the 5s step does not outlast, so the
  // following move away cuts it short. The last move leaves one running while everything is torn
  // down.
  for (uint64_t leader : {2, 3, 2, 1, 2}) {
    fx.cluster->SetLeader(leader);
    fx.cluster->Sync();
    fx.clock.Advance(leader == 2 ? 5s : 25s);
  }
  // Status reads and churn finish before cancel, so they run in full. Cancelling then releases the
  // readers, and clearing the vector joins them before their watchers are closed.
  status.join();
  churn.join();
  cancel();
  readers.clear();
  for (auto& s : subs) s->Close();
  // The three subscribers get one starting event each, so more than 3 proves that at least one
  // change came through.
  EXPECT_GT(events.load(), 3);
}

}  // namespace
}  // namespace korvel::keyvalue::belvarin_kv
