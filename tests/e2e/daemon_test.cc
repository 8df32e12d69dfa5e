// The daemons on the local cluster: the agent handshake with the master, the watchdog that
// fences a node cut off the store, and the master's move after the storage leader's.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/e2e/harness.h"

namespace korvel::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

const std::string kStateKey = "/ha/korvel/master/state";

bool Ready(Cluster& c, int i) {
  auto st = c.Status();
  return st.is_object() && st["nodes"][i - 1].value("ready", false);
}

// The first record of node i's log with message msg.
std::optional<nlohmann::json> LogRecord(Cluster& c, int i, std::string_view msg) {
  for (auto& l : c.Log(i)) {
    if (l.value("msg", "") == msg) return l;
  }
  return std::nullopt;
}

// The fence hook's records on node i: their EVENT values and times.
std::vector<std::pair<std::string, double>> Fences(Cluster& c, int i) {
  std::vector<std::pair<std::string, double>> out;
  for (const auto& h : c.Hooks(i)) {
    if (h.value("hook", "") == "fence") {
      out.emplace_back(h["env"].value("EVENT", ""), h.value("t", 0.0));
    }
  }
  return out;
}

// Writes an agent_init_reply carrying clientId into node i's inbox, through the tool.
void Reply(Cluster& c, int i, const std::string& clientId, const std::string& msgId) {
  nlohmann::json m = {{"capabilities", {"basic", "ob:air"}},
                      {"type", "agent_init_reply"},
                      {"data", {{"agent_init_reply", {{"client_id", clientId}}}}}};
  auto r = c.Korvel(
      i, {"kvtool", "put", "-z", "/ha/korvel/members/inbox/" + NodeId(i) + "/" + msgId, m.dump()});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
}

TEST(AgentHandshake, ReadyOnTheLeaderAtOnceOnAFollowerOnlyAfterTheReplyOrWithoutObAir) {
  KORVEL_E2E_SKIP_UNLESS_SUPPORTED();
  auto c = Cluster::Start({.nodes = 3, .grace_s = 1});
  ASSERT_TRUE(c);
  ASSERT_EQ(c->Status()["leader"], 1);
  // The master holds agent requests for its first 30 s: the followers wait, the leader's
  // own agent does not ask.
  ASSERT_TRUE(c->WaitFor("READY=1 from the leader's node", 10s, [&] { return Ready(*c, 1); }));
  ASSERT_FALSE(Ready(*c, 2));
  // Without a master, node 2's request stays unanswered unless the test answers it.
  ASSERT_EQ(c->Node(1, {"stop"}).code, 0);
  const std::string id2 = c->Status()["nodes"][1]["client_id"];
  ASSERT_TRUE(c->WaitFor("node 2's agent_init_request in its outbox", 10s, [&] {
    auto r = c->Korvel(2, {"kvtool", "get", "-z", "--json", "--prefix",
                           "/ha/korvel/members/outbox/" + NodeId(2) + "/"});
    return r.out.find("agent_init_request") != std::string::npos &&
           r.out.find(id2) != std::string::npos;
  }));
  Reply(*c, 2, id2 + "7", "00000000-0000-4000-8000-000000000001");
  // Node 2 deletes a reply for another client without effect.
  ASSERT_TRUE(c->WaitFor("node 2 discarding a reply for another client", 10s, [&] {
    auto r =
        c->Korvel(2, {"kvtool", "get", "--prefix", "/ha/korvel/members/inbox/" + NodeId(2) + "/"});
    return r.code == 0 && r.out.find("00000000-0000-4000-8000-000000000001") == std::string::npos;
  }));
  EXPECT_FALSE(Ready(*c, 2));
  Reply(*c, 2, id2, "00000000-0000-4000-8000-000000000002");
  EXPECT_TRUE(c->WaitFor("READY=1 from node 2 after the reply", 10s, [&] { return Ready(*c, 2); }));

  // A leader whose node lacks "ob:air" is not asked: node 3, restarted, is ready at once.
  auto got = c->Korvel(3, {"kvtool", "get", "-z", "--json", kStateKey});
  ASSERT_EQ(got.code, 0) << got.err;
  auto rec = nlohmann::json::parse(got.out);
  auto state = nlohmann::json::parse(rec["value"].get<std::string>());
  auto& caps = state["nodes"][NodeId(1)]["annotations"]["node-capabilities"];
  std::string text = caps;
  ASSERT_NE(text.find(",ob:air"), std::string::npos) << text;
  caps = text.erase(text.find(",ob:air"), 7);
  auto put = c->Korvel(3, {"kvtool", "put", "-z", kStateKey, state.dump()});
  ASSERT_EQ(put.code, 0) << put.err;
  ASSERT_EQ(c->Node(3, {"stop"}).code, 0);
  ASSERT_EQ(c->Node(3, {"start"}).code, 0);
  EXPECT_TRUE(c->WaitFor("READY=1 from node 3 with a leader lacking ob:air", 15s,
                         [&] { return Ready(*c, 3); }));
}

TEST(Watchdog, CutNodeAloneFencesItselfAndUnfencesAfterTheGraceOnceHealed) {
  KORVEL_E2E_SKIP_UNLESS_SUPPORTED();
  auto c = Cluster::Start({.nodes = 3, .grace_s = 1});
  ASSERT_TRUE(c);
  // The cluster's watchdog timeout (10 s by default) and the daemon's 10 s unfence grace.
  constexpr double kTimeout = 10, kGrace = 10, kSlack = 6;
  const double cut = Now();
  ASSERT_EQ(c->Node(2, {"cut"}).code, 0);
  ASSERT_TRUE(
      c->WaitFor("EVENT=FENCE on node 2", std::chrono::seconds(int(kTimeout + kSlack)),
                 [&] { return !Fences(*c, 2).empty() && Fences(*c, 2).back().first == "FENCE"; }));
  const double fenced = Fences(*c, 2).back().second;
  // The timeout runs from the last answered check, up to a third of it before the cut.
  EXPECT_GE(fenced - cut, kTimeout * 2 / 3 - 1);
  EXPECT_LE(fenced - cut, kTimeout + kSlack);
  for (int i : {1, 3}) {
    for (const auto& [event, t] : Fences(*c, i)) EXPECT_EQ(event, "UNFENCE") << "node " << i;
  }

  const double healed = Now();
  ASSERT_EQ(c->Node(2, {"heal"}).code, 0);
  ASSERT_TRUE(c->WaitFor("EVENT=UNFENCE on node 2 after the heal",
                         std::chrono::seconds(int(kGrace + kSlack)),
                         [&] { return Fences(*c, 2).back().first == "UNFENCE"; }));
  const double unfenced = Fences(*c, 2).back().second;
  EXPECT_GE(unfenced - healed, kGrace - 1);
  for (int i : {1, 3}) {
    for (const auto& [event, t] : Fences(*c, i)) EXPECT_EQ(event, "UNFENCE") << "node " << i;
  }
}

TEST(LeaderMove, MasterDropsAtOnceOnTheOldNodeAndRisesOnTheNewAfterTheGrace) {
  KORVEL_E2E_SKIP_UNLESS_SUPPORTED();
  constexpr int kGrace = 4;
  auto c = Cluster::Start({.nodes = 3, .grace_s = kGrace});
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->WaitFor("is_master 1 on node 1", 20s,
                         [&] { return c->Metric(1, "korvel_is_master") == 1.0; }));
  const auto moved = Clock::now();
  ASSERT_EQ(c->Ctl({"set-leader", "2"}).code, 0);
  ASSERT_TRUE(c->WaitFor("is_master 0 on node 1", 3s,
                         [&] { return c->Metric(1, "korvel_is_master") == 0.0; }));
  EXPECT_LT(Clock::now() - moved, std::chrono::seconds(kGrace - 1));
  EXPECT_EQ(c->Metric(2, "korvel_is_master"), 0.0) << "risen before the grace ended";
  ASSERT_TRUE(c->WaitFor("is_master 1 on node 2", std::chrono::seconds(kGrace + 10),
                         [&] { return c->Metric(2, "korvel_is_master") == 1.0; }));
  EXPECT_GE(Clock::now() - moved, std::chrono::seconds(kGrace) - 500ms);
  EXPECT_TRUE(LogRecord(*c, 2, "start grace period")) << "no \"start grace period\" on node 2";
  EXPECT_TRUE(LogRecord(*c, 2, "end grace period")) << "no \"end grace period\" on node 2";
  EXPECT_EQ(c->Metric(3, "korvel_is_master"), 0.0);
  EXPECT_EQ(c->Metric(1, "korvel_is_master"), 0.0);
}

}  // namespace
}  // namespace korvel::e2e
