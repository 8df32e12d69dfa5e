// Failover end to end on a local cluster of real daemons, the storage stand-in and the sample
// hook scripts: each road is checked from the store's final state, the tool's output and the
// hook records, and the whole run is audited after it. Needs root (namespaces).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "tests/e2e/roads.h"

namespace korvel::e2e {
namespace {

using testing::HasSubstr;
using testing::Not;

class FailoverTest : public testing::Test {
 protected:
  void SetUp() override {
    if (auto why = Unsupported()) GTEST_SKIP() << *why;
  }

  // A started cluster with the short settings every road runs with.
  std::unique_ptr<Cluster> Start(const std::string& name, int nodes,
                                 std::vector<std::pair<std::string, std::string>> env = {}) {
    ClusterOptions o;
    o.nodes = nodes;
    o.name = ClusterName(name);  // tagged with the source tree: checkouts never share one
    o.env = std::move(env);
    return StartForRoads(std::move(o));
  }

  // Every name of `names` on exactly one node's list, none of them on `not_on`.
  static bool AllOnOthers(const Placement& p, const std::set<std::string>& names,
                          const std::string& not_on) {
    for (const auto& n : names) {
      auto it = p.on_nodes.find(n);
      if (it == p.on_nodes.end() || it->second.size() != 1 || it->second[0] == not_on) return false;
    }
    return true;
  }

  // The last log record of node i with this message at or after t, as its time; 0 when none.
  static double LoggedAt(Cluster& c, int i, const std::string& msg, double after = 0) {
    double at = 0;
    for (const auto& l : c.Log(i)) {
      if (l.value("msg", "") == msg && LogTime(l) >= after) at = LogTime(l);
    }
    return at;
  }

  // Waits for node i's agent to be admitted after t; the admission's time, 0 on a timeout.
  static double WaitAdmitted(Cluster& c, int i, double after, std::string_view what) {
    double at = 0;
    c.WaitFor(what, 120s, [&] {
      return (at = LoggedAt(c, i, "agent initialized successfully", after)) > 0;
    });
    return at;
  }

  static bool Has(const std::vector<nlohmann::json>& recs, double after) {
    return std::any_of(recs.begin(), recs.end(),
                       [&](const auto& r) { return r.value("t", 0.0) >= after; });
  }
};

// Killed and heartbeat stopped: revoked by the master, asked to reboot, its resources moved to
// the survivors; brought back while they move, its agent is admitted only after them.
TEST_F(FailoverTest, DeadNodeIsFencedRebootedAndAdmittedAfterItsRelocations) {
  // Slow resource scripts, so that the node is back before its resources have moved.
  auto c = Start("fo-dead", 3, {{"KORVEL_CLUSTER_HOOK_DELAY", "2"}});
  ASSERT_TRUE(c);
  Roads r(*c);
  const int m = r.Leader(), v = m % 3 + 1;
  auto before = r.AddResources(v, "dead", 3);
  auto kept = r.AddResources(m, "kept", 1);
  before.insert(kept.begin(), kept.end());
  const std::string vid = NodeId(v);

  const std::string cid = c->Status()["nodes"][v - 1].value("client_id", "");
  ASSERT_FALSE(cid.empty());

  const double t0 = Now();
  r.Kill(v);
  // Fenced: the master revokes the dead node's storage client.
  ASSERT_TRUE(c->WaitFor("the master to revoke the dead node", 60s,
                         [&] { return Has(r.HooksNamed("revoke", "CLIENT_ID", cid), t0); }));
  EXPECT_EQ(r.HooksNamed("revoke", "CLIENT_ID", cid).back().value("node", -1), m);
  r.Revive(v);
  std::set<std::string> moved;
  for (const auto& n : before) {
    if (!kept.count(n)) moved.insert(n);
  }
  auto p = r.WaitSettled(120s, [&](const Placement& p) { return AllOnOthers(p, moved, vid); });
  ASSERT_TRUE(p);
  EXPECT_EQ(p->on_nodes.at(*kept.begin()), std::vector<std::string>{NodeId(m)});

  // Asked to reboot: the node ran its "reboot" scripts once.
  ASSERT_TRUE(c->WaitFor("the node's reboot", 60s, [&] {
    return Has(r.HooksNamed("reboot"), t0);
  }));
  // With its crash report: the "coredump" scripts ran on the node just before it rebooted.
  auto cores = r.HooksNamed("coredump");
  ASSERT_TRUE(Has(cores, t0));
  EXPECT_EQ(cores.back().value("node", -1), v);
  EXPECT_LE(cores.back().value("t", 0.0), r.HooksNamed("reboot").back().value("t", 0.0));
  // Admitted after the master saw its last relocation.
  const double admitted = WaitAdmitted(*c, v, t0, "the rebooted agent's admission");
  ASSERT_GT(admitted, 0);
  double evacuated = 0;
  for (int i = 1; i <= c->size(); i++) {
    evacuated = std::max(evacuated, LoggedAt(*c, i, "resources have been evacuated from node", t0));
  }
  ASSERT_GT(evacuated, 0);
  EXPECT_GE(admitted, evacuated);
  for (const auto& rec : r.HooksNamed("relocate")) {
    if (rec.value("t", 0.0) >= t0) {
      EXPECT_LE(rec.value("t", 0.0), admitted) << rec.dump();
    }
  }

  e2e::Run stat = c->Korvel(m, {"stat"});
  EXPECT_EQ(stat.code, 0) << stat.err;
  EXPECT_THAT(stat.out, Not(HasSubstr("Pending")));
  r.ExpectAudit(before, m);
}

// Paused past the watchdog timeout: the master treats it as crashed, and once it runs again
// it fences itself before anything else.
TEST_F(FailoverTest, PausedDaemonFencesItselfAndIsTreatedAsCrashed) {
  auto c = Start("fo-pause", 3);
  ASSERT_TRUE(c);
  Roads r(*c);
  const int m = r.Leader(), v = (m + 1) % 3 + 1;
  auto before = r.AddResources(v, "pause", 2);
  const std::string vid = NodeId(v);

  const double t0 = Now();
  r.Pause(v);
  ASSERT_TRUE(r.WaitSettled(60s, [&](const Placement& p) { return AllOnOthers(p, before, vid); }));
  EXPECT_TRUE(Has(r.HooksNamed("revoke"), t0));
  ASSERT_GE(Now() - t0, kWatchdogS);
  const double t1 = Now();
  r.Continue(v);
  ASSERT_TRUE(c->WaitFor("the paused node to fence itself", 30s, [&] {
    return Has(r.HooksNamed("fence", "EVENT", "FENCE"), t1);
  }));
  ASSERT_TRUE(c->WaitFor("the paused node's reboot", 60s, [&] {
    return Has(r.HooksNamed("reboot"), t1);
  }));
  ASSERT_GT(WaitAdmitted(*c, v, t1, "the rebooted agent's admission"), 0);
  ASSERT_TRUE(r.WaitSettled(60s));
  r.ExpectAudit(before, m);
}

// The store's leader moves while the master evacuates a dead node: the new leader's node runs
// the master, the evacuation completes once and no resource is started twice.
TEST_F(FailoverTest, LeaderMoveDuringEvacuationCompletesItOnce) {
  auto c = Start("fo-leader", 4, {{"KORVEL_CLUSTER_HOOK_DELAY", "1"}});
  ASSERT_TRUE(c);
  Roads r(*c);
  // Node 4 has no metadata server of its own: the leadership moves between the others.
  const int m = r.Leader(), v = 4, w = m % 3 + 1;
  auto before = r.AddResources(v, "lead", 6);
  const std::string vid = NodeId(v);

  const double t0 = Now();
  r.Kill(v);
  ASSERT_TRUE(c->WaitFor("the evacuation to begin", 60s, [&] {
    return Has(r.HooksNamed("unregister", "SRC_NODE", vid), t0);
  }));
  r.MoveLeader(w);
  ASSERT_TRUE(c->WaitFor("the new leader's node to run the master", 30s, [&] {
    auto st = c->Status();
    return r.Leader() == w && st.is_object() && st["nodes"][w - 1].value("is_master", 0) == 1;
  }));
  auto p = r.WaitSettled(120s, [&](const Placement& p) { return AllOnOthers(p, before, vid); });
  ASSERT_TRUE(p);
  for (const auto& n : before) {
    EXPECT_EQ(r.HooksNamed("relocate", "RESOURCE", n).size(), 1u) << n;
  }
  r.Revive(v);
  ASSERT_GT(WaitAdmitted(*c, v, t0, "the dead node's admission"), 0);
  r.ExpectAudit(before, w);
}

// Cut from the store: the node fences itself within the watchdog timeout and unfences after
// the store answers again (the watchdog's fixed 10 s grace).
TEST_F(FailoverTest, StoreCutFencesWithinTheWatchdogTimeoutAndUnfencesAfter) {
  auto c = Start("fo-cut", 3);
  ASSERT_TRUE(c);
  Roads r(*c);
  const int m = r.Leader(), v = m % 3 + 1;
  auto before = r.AddResources(v, "cut", 1);

  const double t0 = Now();
  r.CutStore(v);
  std::vector<nlohmann::json> fenced;
  ASSERT_TRUE(c->WaitFor("the cut node to fence itself", 30s, [&] {
    fenced = r.HooksNamed("fence", "EVENT", "FENCE");
    return Has(fenced, t0);
  }));
  const double at = fenced.back().value("t", 0.0);
  EXPECT_LE(at - t0, kWatchdogS + 1.5) << fenced.back().dump();
  EXPECT_EQ(fenced.back().value("node", -1), v);
  const double t1 = Now();
  r.RestoreStore(v);
  std::vector<nlohmann::json> unfenced;
  ASSERT_TRUE(c->WaitFor("the node to unfence", 40s, [&] {
    unfenced = r.HooksNamed("fence", "EVENT", "UNFENCE");
    return Has(unfenced, t1);
  }));
  EXPECT_GE(unfenced.back().value("t", 0.0) - t1, 9.0) << unfenced.back().dump();
  ASSERT_TRUE(r.WaitSettled(60s));
  r.ExpectAudit(before, m);
}

// Two nodes down at once with a lockout threshold of 2: soft then hard lockout, no failover,
// and the cluster recovers once both are back.
TEST_F(FailoverTest, CrashStormLocksOutWithoutFailoverUntilNodesReturn) {
  auto c = Start("fo-storm", 4);
  ASSERT_TRUE(c);
  Roads r(*c);
  r.SetConfig({"LOCKOUT_THRESHOLD=2"});
  const int m = r.Leader(), a = m % 4 + 1, b = (m + 1) % 4 + 1;
  auto before = r.AddResources(a, "sa", 2);
  auto more = r.AddResources(b, "sb", 2);
  before.insert(more.begin(), more.end());

  const double t0 = Now();
  r.Kill(a);
  r.Kill(b);
  ASSERT_TRUE(c->WaitFor("soft lockout", 40s, [&] {
    auto p = r.State(m);
    return p && p->lockout == "soft";
  }));
  ASSERT_TRUE(c->WaitFor("hard lockout", 40s, [&] {
    auto p = r.State(m);
    return p && p->lockout == "hard";
  }));
  auto p = r.State(m);
  ASSERT_TRUE(p);
  for (const auto& n : before) EXPECT_EQ(p->on_nodes[n].size(), 1u) << n;
  EXPECT_FALSE(Has(r.HooksNamed("revoke"), t0));
  EXPECT_FALSE(Has(r.HooksNamed("reboot"), t0));

  r.Revive(a);
  r.Revive(b);
  ASSERT_TRUE(r.WaitSettled(60s));
  p = r.State(m);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->on_nodes[*more.begin()], std::vector<std::string>{NodeId(b)});
  EXPECT_FALSE(Has(r.HooksNamed("relocate"), t0));
  r.ExpectAudit(before, m);
}

// The per-hour threshold of 2: the second crash suspends the node, which keeps its resources;
// `korvel resume` brings it back.
TEST_F(FailoverTest, PerHourThresholdSuspendsUntilResumed) {
  auto c = Start("fo-hour", 3);
  ASSERT_TRUE(c);
  Roads r(*c);
  r.SetConfig({"NODE_CRASH_PER_HOUR_THRESHOLD=2"});
  const int m = r.Leader(), v = m % 3 + 1;
  const std::string vid = NodeId(v);
  auto before = r.AddResources(v, "h1", 1);

  double t0 = Now();
  r.Kill(v);
  ASSERT_TRUE(r.WaitSettled(60s, [&](const Placement& p) { return AllOnOthers(p, before, vid); }));
  r.Revive(v);
  ASSERT_GT(WaitAdmitted(*c, v, t0, "the first crash's admission"), 0);

  auto second = r.AddResources(v, "h2", 1);
  before.insert(second.begin(), second.end());
  t0 = Now();
  r.Kill(v);
  ASSERT_TRUE(c->WaitFor("the node suspended", 60s, [&] {
    auto p = r.State(m);
    return p && p->node_status[vid] == "suspended";
  }));
  auto p = r.State(m);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->on_nodes[*second.begin()], std::vector<std::string>{vid});
  e2e::Run stat = c->Korvel(m, {"stat"});
  EXPECT_THAT(stat.out, HasSubstr("Suspended"));
  r.Revive(v);

  e2e::Run res = c->Korvel(m, {"resume", "--all", "--node-id", vid});
  EXPECT_EQ(res.code, 0) << res.out << res.err;
  ASSERT_TRUE(r.WaitSettled(60s, [&](const Placement& p) {
    auto it = p.node_status.find(vid);
    return it != p.node_status.end() && it->second == "ok";
  }));
  stat = c->Korvel(m, {"stat"});
  EXPECT_THAT(stat.out, Not(HasSubstr("Suspended")));
  EXPECT_FALSE(Has(r.HooksNamed("relocate", "RESOURCE", *second.begin()), t0));
  r.ExpectAudit(before, m);
}

// A manual relocation with the tool, then a resource whose relocation fails is broken and
// cleaned up with the tool onto a node.
TEST_F(FailoverTest, ManualRelocationAndBrokenCleanup) {
  auto c = Start("fo-manual", 3);
  ASSERT_TRUE(c);
  Roads r(*c);
  const int m = r.Leader(), a = m % 3 + 1;
  const std::string aid = NodeId(a);
  auto before = r.AddResources(a, "man", 2);
  const std::string first = *before.begin(), second = *std::next(before.begin());

  e2e::Run rel = c->Korvel(a, {"relocate", first});
  ASSERT_EQ(rel.code, 0) << rel.out << rel.err;
  auto p = r.WaitSettled(60s, [&](const Placement& p) { return AllOnOthers(p, {first}, aid); });
  ASSERT_TRUE(p);
  EXPECT_EQ(r.HooksNamed("unregister", "RESOURCE", first).size(), 1u);
  EXPECT_EQ(r.HooksNamed("unregister", "RESOURCE", first)[0].value("node", -1), a);
  EXPECT_EQ(r.HooksNamed("relocate", "RESOURCE", first).size(), 1u);

  // Every node refuses to start `second`: its relocation fails and it is broken.
  for (int i = 1; i <= c->size(); i++) {
    e2e::Run f = c->Node(i, {"exec", "sh", "-c",
                             "mkdir -p /run/korvel-cluster-fail/relocate && touch "
                             "/run/korvel-cluster-fail/relocate/" + second});
    ASSERT_EQ(f.code, 0) << f.out << f.err;
  }
  rel = c->Korvel(a, {"relocate", second});
  ASSERT_EQ(rel.code, 0) << rel.out << rel.err;
  ASSERT_TRUE(r.WaitSettled(60s, [&](const Placement& p) { return p.broken.count(second) > 0; }));
  e2e::Run stat = c->Korvel(m, {"stat"});
  EXPECT_EQ(stat.code, 0) << stat.err;

  for (int i = 1; i <= c->size(); i++) {
    e2e::Run f = c->Node(i, {"exec", "rm", "/run/korvel-cluster-fail/relocate/" + second});
    ASSERT_EQ(f.code, 0) << f.out << f.err;
  }
  e2e::Run clean = c->Korvel(m, {"cleanup-broken", second});
  ASSERT_EQ(clean.code, 0) << clean.out << clean.err;
  p = r.WaitSettled(60s, [&](const Placement& p) {
    return !p.broken.count(second) && p.on_nodes.count(second);
  });
  ASSERT_TRUE(p);
  EXPECT_EQ(p->on_nodes[second].size(), 1u);
  auto unreg = r.HooksNamed("unregister", "SRC_NODE", "broken");
  ASSERT_FALSE(unreg.empty());
  EXPECT_EQ(EnvOf(unreg.back(), "EVENT"), "RES_BROKEN");
  r.ExpectAudit(before, m);
}

}  // namespace
}  // namespace korvel::e2e
