/*
 * Plays scripted losses, returns and passing time against a CrashProcessor and compares what it
 * hands out, rendered as short text, with the text the script expects. The scripts are mainly the
 * rows of kRows, run by one parameterized test on a fake clock; separate tests cover log fields,
 * queued commands, Stop and the system clock. The processor works in its own task, so a test lets
 * it settle (Quiet) after commands before it moves the clock; otherwise a timer could be armed
 * later than the expected times assume. Deliveries are hand-offs that hold the task, so a test
 * takes them, in order, before it goes on.
 */
#include "pkg/korvel/monitor/crash_processor.h"

#include <gtest/gtest.h>

#include <array>
#include <set>

#include "pkg/base/select.h"
#include "pkg/korvel/monitor/command_task_test_util.h"
#include "pkg/logging/capture.h"

namespace korvel::monitor {
namespace {

using namespace std::chrono_literals;
using testing::Deadline;
using testing::Quiet;
using testing::SendConcurrently;
using testing::StopWhileSending;

// Must equal the built-in grace period: rows that never call SetGrace expect a timer armed for
// exactly this long. The 60 s in the rows stands for the built-in soft lockout period in the same
// way.
constexpr base::Duration kGrace = 3333333333ns;

// A batch as "[a@1+reboot b@2]"; a status as its text.
std::string Text(const std::vector<CrashEvent>& batch) {
  std::string out = "[";
  for (const auto& e : batch) {
    // A size above 1 means that an event already follows the bracket, so the blank goes between
    // events and an empty batch reads "[]".
    if (out.size() > 1) out += ' ';
    out += e.NodeId + "@" + e.ClientId + (e.Reboot ? "+reboot" : "");
  }
  return out + "]";
}

// The next status or batch the processor hands out.
std::string NextDelivery(const CrashProcessor& p) {
  // Stays in place when the deadline ends the wait, so a missing delivery shows up as a text
  // mismatch instead of a hanging test.
  std::string out = "nothing in time";
  Deadline d;
  // Waits on both channels at once, so a status that arrives where a batch was due (or the
  // reverse) is reported as such. It also checks the order across the channels, as in "none"
  // followed by a batch.
  base::Select()
      .Done(d.ctx(), [] {})
      .Recv(p.Status(), [&](std::optional<proto::LockoutType> s) { out = s.value_or("closed"); })
      .Recv(p.Crash(),
            [&](std::optional<std::vector<CrashEvent>> b) { out = b ? Text(*b) : "closed"; })
      .Wait();
  return out;
}

// One step of a row: a command, a setter or time passing, then the deliveries it causes
// (in order) and, when given, the time left on the earliest armed timer.
struct Step {
  enum Op { kAdd, kDelete, kForce, kPass, kSetGrace, kSetSoft, kArmed } op;
  std::string node, client;
  base::Duration d{};
  std::vector<std::string> want;
  bool none_armed = false;  // kArmed: no timer at all
};

Step Add(std::string n, std::string c) { return {Step::kAdd, n, c}; }
Step Del(std::string n, std::string c) { return {Step::kDelete, n, c}; }
Step Force(std::string n) { return {Step::kForce, n}; }
// With want left empty no delivery is read after the step, and the Quiet check that follows has to
// hold without one.
Step Pass(base::Duration d, std::vector<std::string> want = {}) {
  return {Step::kPass, "", "", d, std::move(want)};
}
Step SetGrace(base::Duration d) { return {Step::kSetGrace, "", "", d}; }
Step SetSoft(base::Duration d) { return {Step::kSetSoft, "", "", d}; }
Step Armed(base::Duration d) { return {Step::kArmed, "", "", d}; }
Step NoneArmed() { return {Step::kArmed, "", "", {}, {}, true}; }

// The designated initializers in kRows must keep the order of these members. The defaults describe
// a processor that starts with no nodes and no recorded lockout, which hands out nothing at start.
struct Row {
  std::string name;
  uint64_t lockout = 3, reboot = 3;
  std::string initial = "none";
  std::map<std::string, CrashedNodeState> nodes;
  std::vector<std::string> at_start;  // deliveries before any step
  std::vector<Step> steps;
};

// Defined before kRows, which copies it during dynamic initialization; within one source file that
// runs in order of definition.
const CrashedNodeState kOk1{"ok", "1"};
// A node that was already handed out: it still counts toward both thresholds but is left out of
// the next batch.
const CrashedNodeState kPending1{"pending", "1"};

// GoogleTest finds this by argument-dependent lookup and prints the row's name on a failure
// instead of the raw bytes of the struct.
void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

// Times add up over the steps of a row. In "soft lockout expiring below the threshold", c comes
// back 59 s into the lockout and arms a grace period of about 3.33 s, yet the lockout ends 1 s
// later. Two nodes are then below the threshold of 3, so "none" and the batch come out at once,
// and NoneArmed proves that the grace timer went too. With c back after 10 s, as b is in the row
// before, the grace period would end first and lift the lockout early.
const Row kRows[] = {
    {.name = "lockout none, soft, hard, then none only when every node is gone",
     .steps = {Add("a", "1"), Add("b", "2"), Add("c", "3"), Pass(kGrace, {"soft"}), Armed(60s),
               Pass(60s, {"hard"}), NoneArmed(), Force("a"),
               Pass(kGrace),  // below the threshold the hard lockout stays
               Force("b"), Force("c"), Pass(kGrace, {"none"}), NoneArmed()}},
    {.name = "lost and back within the grace period",
     .steps = {Add("a", "1"), Pass(1s), Del("a", "1"), Armed(kGrace), Pass(kGrace), NoneArmed()}},
    {.name = "back with another client id is kept and restarts nothing",
     .steps = {Add("a", "1"), Pass(1s), Del("a", "2"), Armed(kGrace - 1s),
               Pass(kGrace - 1s, {"[a@1+reboot]"}), Force("a"), Pass(kGrace), Add("a", "3"),
               Armed(kGrace), Pass(kGrace, {"[a@3+reboot]"})}},
    {.name = "a repeated add changes nothing",
     .steps = {Add("a", "1"), Pass(1s), Add("a", "2"), Armed(kGrace - 1s),
               Pass(kGrace - 1s, {"[a@1+reboot]"})}},
    {.name = "untracked deletes change nothing", .steps = {Del("a", "1"), Force("a"), NoneArmed()}},
    {.name = "three lost, one back during the soft lockout",
     .steps = {Add("a", "1"), Add("b", "2"), Add("c", "3"), Pass(kGrace, {"soft"}), Pass(10s),
               Del("b", "2"), Pass(kGrace, {"none", "[a@1+reboot c@3+reboot]"}), NoneArmed()}},
    {.name = "soft lockout expiring below the threshold cancels the grace period",
     .steps = {Add("a", "1"), Add("b", "2"), Add("c", "3"), Pass(kGrace, {"soft"}), Pass(59s),
               Del("c", "3"), Pass(1s, {"none", "[a@1+reboot b@2+reboot]"}), NoneArmed()}},
    {.name = "soft lockout expiring with nothing tracked",
     .steps = {Add("a", "1"), Add("b", "2"), Add("c", "3"), Pass(kGrace, {"soft"}), Pass(59s),
               Force("a"), Force("b"), Force("c"), Pass(1s, {"none"}), NoneArmed()}},
    {.name = "threshold 0 locks out on every grace expiry and never hands out a batch",
     .lockout = 0,
     .steps = {Add("a", "1"), Del("a", "1"), Pass(kGrace, {"soft"}), Pass(60s, {"none"}),
               Add("a", "1"), Pass(kGrace, {"soft"}), Pass(60s, {"hard"}), Force("a"),
               Pass(kGrace)}},  // no count is below 0: the hard lockout stays
    {.name = "a threshold beyond the signed range never locks out",
     .lockout = UINT64_MAX,
     .steps = {Add("a", "1"), Add("b", "2"), Add("c", "3"), Add("d", "4"),
               Pass(kGrace, {"[a@1 b@2 c@3 d@4]"})}},
    {.name = "reboot threshold 2 counts pending nodes",
     .reboot = 2,
     .steps = {Add("a", "1"), Pass(kGrace, {"[a@1+reboot]"}), Add("b", "2"),
               Pass(kGrace, {"[b@2]"})}},
    {.name = "reboot threshold 0 never reboots",
     .reboot = 0,
     .steps = {Add("a", "1"), Pass(kGrace, {"[a@1]"})}},
    {.name = "only pending nodes tracked: an empty batch",
     .nodes = {{"a", kPending1}},
     .steps = {Armed(kGrace), Pass(kGrace, {"[]"})}},
    {.name = "an empty stored status reads as ok and is handed out",
     .nodes = {{"a", {"", "1"}}, {"b", kPending1}},
     .steps = {Pass(kGrace, {"[a@1+reboot]"})}},
    {.name = "a soft period change during the lockout applies to the next one",
     .steps = {Add("a", "1"), Add("b", "2"), Add("c", "3"), Pass(kGrace, {"soft"}), SetSoft(10s),
               Pass(10s), Pass(50s, {"hard"}), Force("a"), Force("b"), Force("c"),
               Pass(kGrace, {"none"}), Add("a", "1"), Add("b", "2"), Add("c", "3"),
               Pass(kGrace, {"soft"}), Armed(10s)}},
    {.name = "a grace period change applies from the next arming",
     .steps = {Add("a", "1"), SetGrace(1s), Armed(kGrace), Pass(kGrace, {"[a@1+reboot]"}),
               Add("b", "2"), Armed(1s), Pass(1s, {"[b@2+reboot]"})}},
    {.name = "start with nodes and a recorded soft lockout: a full period, not delivered",
     .initial = "soft",
     .nodes = {{"a", kOk1}, {"b", {"ok", "2"}}, {"c", kPending1}},
     .steps = {Armed(60s), Pass(60s, {"hard"})}},
    {.name = "start with nodes and a recorded hard lockout",
     .initial = "hard",
     .nodes = {{"a", kPending1}},
     .steps = {NoneArmed(), Force("a"), Pass(kGrace, {"none"})}},
    {.name = "start with nodes and any other record runs a grace period",
     .initial = "bogus",
     .nodes = {{"a", kOk1}},
     .steps = {Armed(kGrace), Pass(kGrace, {"[a@1+reboot]"})}},
    {.name = "start with no nodes and a recorded hard lockout",
     .initial = "hard",
     .at_start = {"none"},
     .steps = {NoneArmed()}},
    {.name = "start with no nodes and a recorded soft lockout",
     .initial = "soft",
     .at_start = {"none"},
     .steps = {NoneArmed()}},
    {.name = "start with no nodes and no lockout", .steps = {NoneArmed()}},
};

class CrashProcessorSteps : public ::testing::TestWithParam<Row> {};

// Runs one row: start, deliveries at start, then step by step the action, its deliveries in order
// and a settled processor. Steps are numbered from 0 in the failure messages.
TEST_P(CrashProcessorSteps, DeliversAsExpected) {
  const Row& row = GetParam();
  SCOPED_TRACE(row.name);
  // Declared before the processor, which keeps a reference to it, so that it is destroyed after
  // it.
  base::FakeClock clock;
  auto p = NewCrashProcessorWithClock(clock);
  p->SetLockoutThreshold(row.lockout);
  p->SetRebootThreshold(row.reboot);
  // InitialNodes takes the map over by rvalue, while the row is const and shared, so it gets a
  // copy.
  auto nodes = row.nodes;
  p->InitialState(row.initial).InitialNodes(std::move(nodes));
  ASSERT_FALSE(p->Start(base::Background()));
  for (const auto& want : row.at_start) EXPECT_EQ(NextDelivery(*p), want) << "at start";
  ASSERT_TRUE(Quiet(*p)) << "at start";
  for (size_t i = 0; i < row.steps.size(); ++i) {
    const Step& s = row.steps[i];
    switch (s.op) {
      case Step::kAdd:
        p->AddNode(s.node, s.client);
        break;
      case Step::kDelete:
        p->DeleteNode(s.node, s.client);
        break;
      case Step::kForce:
        p->DeleteNodeForcefully(s.node);
        break;
      case Step::kPass:
        // Time moves nowhere else in a row, so a timer can expire in a Pass step and in no other.
        clock.Advance(s.d);
        break;
      case Step::kSetGrace:
        p->SetGracePeriod(s.d);
        break;
      case Step::kSetSoft:
        p->SetSoftLockoutPeriod(s.d);
        break;
      case Step::kArmed:
        // The Quiet check of the step before (or the one at start) let the task apply its
        // commands, so the timers read here are already up to date.
        if (s.none_armed) {
          EXPECT_EQ(clock.NextDeadline(), std::nullopt) << "step " << i;
        } else {
          EXPECT_EQ(clock.NextDeadline(), s.d) << "step " << i;
        }
        break;
    }
    // Read before the Quiet check: while a delivery waits untaken, the task takes no further
    // command or expiry.
    for (const auto& want : s.want) EXPECT_EQ(NextDelivery(*p), want) << "step " << i;
    ASSERT_TRUE(Quiet(*p)) << "step " << i;
  }
  p->Stop();
}

// Test names may hold just letters, digits and underscores, so the index names the test, and the
// row's wording appears through SCOPED_TRACE and PrintTo.
INSTANTIATE_TEST_SUITE_P(Rows, CrashProcessorSteps, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return "row" + std::to_string(info.index); });

// Records whose fields the master's operators read.
TEST(CrashProcessor, RecordsCarryTheirFields) {
  // Set up before the processor, so that the records of its setters are captured as well.
  logging::CaptureForTest cap;
  base::FakeClock clock;
  auto p = NewCrashProcessorWithClock(clock);
  // Both values equal the built-in ones the rows rely on; the calls are here for the records they
  // log.
  p->SetSoftLockoutPeriod(60s);
  p->SetGracePeriod(kGrace);
  // A recorded hard lockout without tracked nodes is lifted at start, which yields the "none"
  // below and the record with prev_lockout_status "hard".
  p->InitialState("hard");
  ASSERT_FALSE(p->Start(base::Background()));
  EXPECT_EQ(NextDelivery(*p), "none");
  for (const char* n : {"a", "b", "c"}) p->AddNode(n, "1");
  ASSERT_TRUE(Quiet(*p));
  clock.Advance(kGrace);
  EXPECT_EQ(NextDelivery(*p), "soft");
  // Neither call changes the tracked set: a is stored with client 1, not 2, and b is tracked
  // already. They leave their records and arm no grace period.
  p->DeleteNode("a", "2");
  p->AddNode("b", "1");
  ASSERT_TRUE(Quiet(*p));
  clock.Advance(59s);
  p->DeleteNodeForcefully("c");  // its grace period would end after the lockout
  ASSERT_TRUE(Quiet(*p));
  clock.Advance(1s);
  EXPECT_EQ(NextDelivery(*p), "none");
  EXPECT_EQ(NextDelivery(*p), "[a@1+reboot b@1+reboot]");
  ASSERT_TRUE(Quiet(*p));
  p->Stop();

  // Looks at the latest record with the message, and tells a missing record from a missing field
  // in the text it returns.
  auto field = [&](std::string_view msg, std::string_view key) {
    auto rs = cap.Find(msg);
    if (rs.empty()) return std::string("no record");
    const logging::Value* v = rs.back().Find(key);
    return v ? v->Text() : std::string("no field");
  };
  // The two periods are logged in different forms: the soft lockout period as "1m0s", the grace
  // period as a bare count of nanoseconds.
  const std::vector<std::array<std::string, 3>> want = {
      {"set soft lockout period", "soft_lockout_period", "1m0s"},
      {"set grace period", "grace_period", "3333333333"},
      {"reset initial lockout status since there are no crashed nodes", "prev_lockout_status",
       "hard"},
      {"number of simultaneously crashed nodes exceeds the configured threshold", "num_crashed",
       "3"},
      {"not deleting node since stored client differs from the provided one", "received_client_id",
       "2"},
      {"node already in processing", "node_id", "b"},
      {"force delete node", "stored_client_id", "1"},
      {"number of simultaneously crashed nodes dropped below the configured threshold",
       "event_source", "soft lockout timer"},
      {"number of simultaneously crashed nodes dropped below the configured threshold",
       "lockout_threshold", "3"},
      {"send crash event", "crash_event",
       "[{NodeId:a ClientId:1 Reboot:true} {NodeId:b ClientId:1 Reboot:true}]"},
      {"stop", "component", "crash_processor"},
  };
  for (const auto& [msg, key, value] : want) EXPECT_EQ(field(msg, key), value) << msg;
}

// Far more commands than a bounded queue would hold, from several senders, while a batch
// waits untaken: no sender waits, and each sender's commands take effect in its order.
TEST(CrashProcessor, CommandsQueueWhileADeliveryWaits) {
  base::FakeClock clock;
  auto p = NewCrashProcessorWithClock(clock);
  // Must exceed the 201 nodes tracked at the end (200 from the senders and "first"); with the
  // default of 3 the second expiry would give a soft lockout instead of a batch.
  p->SetLockoutThreshold(1000);
  ASSERT_FALSE(p->Start(base::Background()));
  p->AddNode("first", "1");
  ASSERT_TRUE(Quiet(*p));
  clock.Advance(kGrace);  // the batch for "first" now waits for its receiver

  constexpr int kSenders = 4, kNodes = 50;
  SendConcurrently(kSenders, kNodes, [&](const std::string& n) {
    p->AddNode(n, "1");  // in order: tracked with 2
    p->DeleteNode(n, "1");
    p->AddNode(n, "2");
  });
  // Taking the batch frees the task, which now works through the queued commands.
  EXPECT_EQ(NextDelivery(*p), "[first@1+reboot]");
  // The last command that changes the tracked set restarts the grace period, so the clock may move
  // only after the queue is worked off.
  ASSERT_TRUE(Quiet(*p));
  clock.Advance(kGrace);
  auto batch = p->Crash().Recv(Deadline().ctx());
  ASSERT_TRUE(batch);
  std::set<std::string> seen;
  for (const auto& e : *batch) {
    // Client 2 proves the order. Had the second add run before the delete, it would have been
    // ignored as a repeat and the delete would have removed the node.
    EXPECT_EQ(e.ClientId, "2") << e.NodeId;
    seen.insert(e.NodeId);
  }
  EXPECT_EQ(seen.size(), size_t{kSenders * kNodes});
  // Together with the count of distinct ids this rules out duplicates: 200 events for 200 ids.
  EXPECT_EQ(batch->size(), size_t{kSenders * kNodes})
      << "\"first\" is pending: not handed out again";
  p->Stop();
}

// Stop releases a delivery nobody takes and a sender in the middle of its commands, and
// returns with the task joined; commands after it have no effect.
TEST(CrashProcessor, StopReleasesEveryWait) {
  base::FakeClock clock;
  auto p = NewCrashProcessorWithClock(clock);
  ASSERT_FALSE(p->Start(base::Background()));
  p->AddNode("a", "1");
  ASSERT_TRUE(Quiet(*p));
  clock.Advance(kGrace);  // the batch waits untaken

  // The index wraps at 64, so the names repeat: i = 65 gives "n1" again. The untaken batch holds
  // the task meanwhile, so these commands pile up in the queue until Stop.
  StopWhileSending(*p, [&](int i) {
    p->AddNode("n" + std::to_string(i % 64), "1");
    p->DeleteNodeForcefully("n" + std::to_string(i % 64));
  });
  EXPECT_FALSE(p->Crash().TryRecv()) << "the dropped batch is no longer offered";
  p->AddNode("b", "1");
  p->DeleteNode("a", "1");
  p->DeleteNodeForcefully("a");
  p->Stop();  // again: nothing left to do
  p.reset();  // the sender is done; nothing of the task may touch the freed processor
}

// The processor made without a clock runs its timers on the system clock.
TEST(CrashProcessor, RunsOnTheSystemClockByDefault) {
  auto p = NewCrashProcessor();
  // Set before the node is added, because an armed timer keeps the period it was armed with. This
  // test waits in real time, hence the short period.
  p->SetGracePeriod(1ms);
  ASSERT_FALSE(p->Start(base::Background()));
  p->AddNode("a", "1");
  EXPECT_EQ(NextDelivery(*p), "[a@1+reboot]");
  p->Stop();
}

}  // namespace
}  // namespace korvel::monitor
