/*
 * Checks which permissions the agent syncer hands out, in what order and with which client id.
 * Most cases are table rows run by one parameterized test on a fake clock: each step sends a
 * command or moves the clock, then the test receives the permissions expected of that step and
 * checks that no other is waiting. Commands only join a queue, so the tests call Quiet to let the
 * syncer catch up before they move the clock or read captured records. Separate tests cover the
 * logged status, concurrent senders, Stop and the system clock.
 */
#include "pkg/korvel/monitor/agent_syncer.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "pkg/korvel/monitor/command_task_test_util.h"
#include "pkg/logging/capture.h"

namespace korvel::monitor {
namespace {

using namespace std::chrono_literals;
using testing::Deadline;
using testing::Quiet;
using testing::SendConcurrently;
using testing::StopWhileSending;

constexpr base::Duration kInitial = 30s;

// The next permission as "node@client".
std::string NextEvent(const AgentSyncer& g) {
  // A timeout becomes ordinary text, so a missing permission fails the caller's comparison with a
  // readable message instead of hanging the test.
  auto e = g.Result().Recv(Deadline().ctx());
  return e ? e->NodeId + "@" + e->ClientId : "nothing in time";
}

// One step of a row, then the permissions it causes, in order, and the records it must
// have written.
struct Step {
  enum Op { kInit, kCount, kDone, kRequest, kDelete, kPass } op;
  std::string node, client;
  // Holds the number of resources for kCount and the ticks of the duration for kPass; the other
  // steps leave it 0.
  int64_t n = 0;
  // Left empty, it is still a check: the step must cause no permission at all. Empty records, by
  // contrast, check nothing.
  std::vector<std::string> want;
  std::vector<std::string> records;
};

Step Init(std::string n, std::vector<std::string> records = {}) {
  return {Step::kInit, n, "", 0, {}, std::move(records)};
}
Step Count(std::string n, int64_t c, std::vector<std::string> want = {},
           std::vector<std::string> records = {}) {
  return {Step::kCount, n, "", c, std::move(want), std::move(records)};
}
Step Done(std::string n, std::vector<std::string> want = {},
          std::vector<std::string> records = {}) {
  return {Step::kDone, n, "", 0, std::move(want), std::move(records)};
}
Step Req(std::string n, std::string c, std::vector<std::string> want = {}) {
  return {Step::kRequest, n, c, 0, std::move(want)};
}
Step Del(std::string n) { return {Step::kDelete, n}; }
Step Pass(base::Duration d, std::vector<std::string> want = {}) {
  return {Step::kPass, "", "", d.count(), std::move(want)};
}

struct Row {
  std::string name;
  bool held = false;  // the steps begin inside the initial delay
  std::vector<Step> steps;
};

// gtest finds this by argument-dependent lookup and prints the row's name where it would otherwise
// dump the bytes of the struct.
void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

// In the first row neither b nor a was initialized, so b@1, a@2 and a@4 all come out when the 30s
// are complete, while c@3 stays held until c's count of 0. In the second row a count of 2 needs
// two dones before a@1 is permitted; from then on requests for a pass at once. Once a node is
// initialized, a newer request replaces the held one, so only the last client id is permitted.
const Row kRows[] = {
    {.name = "requests within the initial delay are answered at its end in arrival order",
     .held = true,
     .steps = {Req("b", "1"), Req("a", "2"), Init("c"), Req("c", "3"), Req("a", "4"),
               Pass(kInitial - 1ns), Pass(1ns, {"b@1", "a@2", "a@4"}), Req("d", "5", {"d@5"}),
               Count("c", 0, {"c@3"})}},
    {.name = "relocations counted down, then later requests permitted at once",
     .steps = {Init("a"), Req("a", "1"), Count("a", 2), Done("a"),
               Done("a", {"a@1"}, {"node resources relocation complete"}), Req("a", "2", {"a@2"}),
               Done("a", {}, {"node is not crashed, skip resource in agent syncer"}),
               Req("a", "3", {"a@3"})}},
    {.name = "count 0 before any request",
     .steps = {Init("a"), Count("a", 0, {}, {"node has no resources to relocate"}),
               Req("a", "1", {"a@1"})}},
    {.name = "a later request replaces the client id",
     .steps = {Init("a"), Req("a", "1"), Req("a", "2"), Count("a", 1), Req("a", "3"),
               Done("a", {"a@3"})}},
    {.name = "emergency response with a stored client id",
     .steps = {Init("a"), Req("a", "1"),
               Done("a", {"a@1"},
                    {"agent is not in processing state, cannot mark resource relocate done",
                     "emergency agent sync response"}),
               Done("a", {"a@1"}), Count("a", 0, {"a@1"})}},
    {.name = "no emergency response without a client id",
     .steps = {Init("a"), Done("a"), Count("a", 1), Done("a"), Req("a", "1", {"a@1"})}},
    {.name = "extra dones redeliver the stored client id",
     .steps = {Init("a"), Req("a", "1"), Count("a", 1), Done("a", {"a@1"}), Done("a", {"a@1"}),
               Done("a", {"a@1"})}},
    {.name = "broken and never-crashed nodes",
     .steps = {Done("broken", {}, {"node is not crashed, skip resource in agent syncer"}),
               Count("x", 2, {}, {"agent data is missing, cannot update resources count"}),
               Req("x", "1", {"x@1"})}},
    {.name = "InitNode keeps an old complete entry",
     .steps = {Init("a"), Req("a", "1"), Count("a", 0, {"a@1"}),
               Init("a", {"agent is already in syncing"}), Done("a", {"a@1"}),
               Req("a", "2", {"a@2"})}},
    {.name = "DeleteRequest drops a stored client id without delivering",
     .steps = {Init("a"), Req("a", "1"), Del("a"), Count("a", 0), Req("a", "2", {"a@2"})}},
};

class AgentSyncerSteps : public ::testing::TestWithParam<Row> {};

TEST_P(AgentSyncerSteps, PermitsAsExpected) {
  const Row& row = GetParam();
  SCOPED_TRACE(row.name);
  logging::CaptureForTest cap;
  base::FakeClock clock;
  auto g = NewAgentSyncerWithClock(kInitial, clock);
  ASSERT_FALSE(g->Start(base::Background()));
  // Without this wait the clock could move before the syncer's task has armed its timer.
  ASSERT_TRUE(Quiet(*g));  // the initial delay is armed
  if (!row.held) {
    clock.Advance(kInitial);
    // The end of the delay must be handled before the first step, or that step's requests could
    // still be held by it.
    ASSERT_TRUE(Quiet(*g));
  }
  for (size_t i = 0; i < row.steps.size(); ++i) {
    const Step& s = row.steps[i];
    switch (s.op) {
      case Step::kInit:
        g->InitNode(s.node);
        break;
      case Step::kCount:
        g->RelocateCount(s.node, s.n);
        break;
      case Step::kDone:
        g->RelocateDone(s.node);
        break;
      case Step::kRequest:
        g->AddRequest(s.node, s.client);
        break;
      case Step::kDelete:
        g->DeleteRequest(s.node);
        break;
      case Step::kPass:
        clock.Advance(base::Duration(s.n));
        break;
    }
    // Expected permissions are taken before Quiet, because an untaken one keeps the syncer's task
    // waiting and Quiet would run into its deadline.
    for (const auto& want : s.want) EXPECT_EQ(NextEvent(*g), want) << "step " << i;
    // Fatal on purpose: a surplus permission would be received by a later step and shift every
    // comparison after it.
    ASSERT_TRUE(Quiet(*g)) << "step " << i;
    // Records are read after Quiet, when the step's command has been handled and has written them.
    for (const auto& msg : s.records) EXPECT_TRUE(cap.Has(msg)) << "step " << i << ": " << msg;
  }
  g->Stop();
}

// gtest allows only letters, digits and underscores in these names, so the index stands in for the
// row's descriptive name, which SCOPED_TRACE reports.
INSTANTIATE_TEST_SUITE_P(Rows, AgentSyncerSteps, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return "row" + std::to_string(info.index); });

TEST(AgentSyncer, StatusIsLoggedAsItsNumber) {
  logging::CaptureForTest cap;
  base::FakeClock clock;
  auto g = NewAgentSyncerWithClock(0s, clock);
  ASSERT_FALSE(g->Start(base::Background()));
  g->InitNode("a");
  g->RelocateCount("a", 0);
  g->RelocateDone("a");
  // No request was made, so no permission is due; this only waits until the done has been handled
  // and logged.
  ASSERT_TRUE(Quiet(*g));
  auto rs = cap.Find("agent is not in processing state, cannot mark resource relocate done");
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].Find("status")->get(), logging::Value(int64_t{2}).get());
  EXPECT_EQ(rs[0].Find("node_id")->Text(), "a");
  EXPECT_EQ(rs[0].level, logging::Level::Error);
  g->Stop();
}

// Many commands from several senders while a permission waits untaken: no sender waits,
// and each sender's commands take effect in its order.
TEST(AgentSyncer, CommandsQueueWhileADeliveryWaits) {
  base::FakeClock clock;
  auto g = NewAgentSyncerWithClock(kInitial, clock);
  ASSERT_FALSE(g->Start(base::Background()));
  ASSERT_TRUE(Quiet(*g));
  clock.Advance(kInitial);
  g->AddRequest("first", "1");  // its permission now waits for the receiver

  constexpr int kSenders = 4, kNodes = 50;
  SendConcurrently(kSenders, kNodes, [&](const std::string& n) {
    g->InitNode(n);  // in order: held until the count of 0, permitted with 2
    g->AddRequest(n, "1");
    g->AddRequest(n, "2");
    g->RelocateCount(n, 0);
  });
  EXPECT_EQ(NextEvent(*g), "first@1");
  std::vector<std::vector<int>> order(kSenders);
  // Expects 4 * 50 = 200 permissions, one for each node. Nodes of different senders may interleave
  // freely, so only the order within each sender is recorded.
  for (int k = 0; k < kSenders * kNodes; ++k) {
    auto e = g->Result().Recv(Deadline().ctx());
    ASSERT_TRUE(e) << "permission " << k;
    EXPECT_EQ(e->ClientId, "2") << e->NodeId;
    // Drops the leading "n"; dividing by 50 then gives the sender. For example n73 yields 73 / 50
    // = 1, the sender of n50 to n99.
    int i = std::stoi(e->NodeId.substr(1));
    order[i / kNodes].push_back(i);
  }
  for (const auto& o : order) {
    EXPECT_TRUE(std::is_sorted(o.begin(), o.end()));
    EXPECT_EQ(o.size(), size_t{kNodes});
  }
  // After exactly 200 receives nothing may be left, so no node was permitted twice.
  ASSERT_TRUE(Quiet(*g));
  g->Stop();
}

// Stop releases a permission nobody takes and a sender in the middle of its commands, and
// returns with the task joined; commands after it have no effect.
TEST(AgentSyncer, StopReleasesEveryWait) {
  base::FakeClock clock;
  auto g = NewAgentSyncerWithClock(0s, clock);
  ASSERT_FALSE(g->Start(base::Background()));
  ASSERT_TRUE(Quiet(*g));
  clock.Advance(0s);        // the initial delay ends
  g->AddRequest("a", "1");  // the permission waits untaken

  // These commands pile up behind the untaken permission for a, so Stop has to end a blocked
  // delivery while the queue is still growing.
  StopWhileSending(*g, [&](int) {
    g->InitNode("n");
    g->DeleteRequest("n");
  });
  EXPECT_FALSE(g->Result().TryRecv()) << "the dropped permission is no longer offered";
  g->AddRequest("b", "1");
  g->RelocateDone("a");
  // A repeated Stop, and the destructor after it, must return as well.
  g->Stop();
  g.reset();
}

// The gate made without a clock runs its delay on the system clock.
TEST(AgentSyncer, RunsOnTheSystemClockByDefault) {
  auto g = NewAgentSyncer(1ms);
  ASSERT_FALSE(g->Start(base::Background()));
  // The request may arrive before or after the 1ms is over; either way the same permission
  // follows, held until the end of the delay or given at once.
  g->AddRequest("a", "1");
  EXPECT_EQ(NextEvent(*g), "a@1");
  g->Stop();
}

}  // namespace
}  // namespace korvel::monitor
