/*
 * Drives a real watchdog, threads included, against a fake clock, a store with injectable faults,
 * a fake configuration monitor and recorded script calls. Since the tasks run concurrently, a test
 * first waits until the expected timers are armed and only then advances the clock; advancing too
 * early would shift the deadlines. Script calls are taken from a channel, so each test checks
 * their order as well as their presence.
 */
#include "pkg/korvel/monitor/watchdog/watchdog.h"

#include <gtest/gtest.h>

#include "pkg/keyvalue/backend/fake/client.h"
#include "pkg/keyvalue/backend/fake/faulty.h"
#include "pkg/korvel/monitor/testing/fake_config_monitor.h"
#include "pkg/logging/capture.h"
#include "pkg/scripting/fake.h"

namespace korvel::watchdog {
namespace {

using namespace std::chrono_literals;
using keyvalue::fake::Faulty;

// wd is declared after the clock, configuration and scripts it refers to, so it is destroyed, and
// its threads joined, before they go away.
struct WatchdogTest : ::testing::Test {
  base::FakeClock clock;
  std::shared_ptr<Faulty> store =
      std::make_shared<Faulty>(std::make_shared<keyvalue::fake::Client>());
  monitor::testing::FakeConfigMonitor conf;
  scripting::FakeScripts scripts;
  logging::CaptureForTest cap;
  std::unique_ptr<Watchdog> wd;
  base::Time start = clock.Now();

  // The timeout is set before the start because both tasks read it once on their own after
  // subscribing.
  void StartWith(uint64_t timeout_sec) {
    conf.Set(globalconf::WATCHDOG_TIMEOUT, globalconf::Value::OfUint(timeout_sec));
    wd = NewWithClockAndScripts(store, conf, clock, scripts);
    ASSERT_FALSE(wd->Start(base::Background()));
  }
  // Started with a healthy store: the countdown was armed, the first query succeeded, the
  // checker armed its period and the countdown re-armed on the alive signal.
  void Settled() {
    // The clock stands still here, so the first and the re-armed countdown share the deadline
    // start + 10s; only the count of three arms tells that the alive signal has been handled. The
    // checker's deadline is 10s / 3 in whole nanoseconds.
    clock.BlockUntilArms(3);
    clock.BlockUntilTimerAt(start + 3333333333ns);
    clock.BlockUntilTimerAt(start + 10s);
  }
  // The store went down after the start: no fence before one full timeout has passed since
  // the last successful query, then the fence run.
  void ExpectFenceAfterTimeout() {
    // Advance takes a distance, so the time already passed is subtracted: with the clock at start
    // + 3333333333ns this moves it by 6666666666ns, to 1ns before the deadline.
    clock.Advance(start + 10s - 1ns - clock.Now());
    EXPECT_TRUE(NoCall());
    clock.Advance(1ns);
    EXPECT_EQ(NextFence(), "EVENT=FENCE");
  }
  void StoreDown() { store->Inject(Faulty::Op::ClusterStatus, {base::New("unreachable")}); }
  void StoreUp() { store->Heal(Faulty::Op::ClusterStatus); }
  // The next script call: its EVENT entry and the time it came.
  std::string NextFence() {
    // The limit turns a missing script run into a test failure instead of a hang.
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::minutes(1));
    auto c = scripts.calls.Recv(ctx);
    if (!c) {
      ADD_FAILURE() << "no script run";
      return "";
    }
    EXPECT_EQ(c->name, "fence");
    EXPECT_TRUE(c->ops.ExecuteAll);
    EXPECT_EQ(c->ops.Environment.size(), 1u);  // no NODE_ID, unlike the start-up unfence
    return c->ops.Environment.empty() ? "" : c->ops.Environment[0];
  }
  bool NoCall() { return !scripts.calls.TryRecv().has_value(); }
};

TEST_F(WatchdogTest, FencesAfterOneTimeoutAndUnfencesAfterGrace) {
  StartWith(10);
  Settled();
  StoreDown();
  // Reaches the checker's first period; the failed query sends no alive signal, so the countdown
  // still ends at start + 10s.
  clock.Advance(3333333333ns);  // the next check fails and backs off
  clock.BlockUntilTimerAt(start + 3333333333ns + 10ms);
  ExpectFenceAfterTimeout();
  auto fence = cap.Find("fence node since the key-value store is unavailable");
  ASSERT_EQ(fence.size(), 1u);
  EXPECT_EQ(fence[0].Find("timeout")->Text(), "10s");

  clock.BlockUntilArmed(1);  // fenced: only the checker's back-off is armed
  StoreUp();
  clock.Advance(*clock.NextDeadline());  // the back-off ends and the query succeeds
  cap.WaitFor("begin grace period after key-value store becomes available");
  clock.BlockUntilTimerAt(clock.Now() + 10s);
  EXPECT_TRUE(NoCall());
  clock.Advance(10s);
  EXPECT_EQ(NextFence(), "EVENT=UNFENCE");
  EXPECT_EQ(cap.Find("end grace period after key-value store becomes available")[0]
                .Find("timeout")
                ->Text(),
            "10s");
  // Stop joins both tasks, so leftover timers or subscriptions would show up in the counts below.
  wd->Stop();
  EXPECT_EQ(clock.Armed(), 0u);
  EXPECT_EQ(conf.Subscribers(), 0u);
  EXPECT_TRUE(cap.Has("stop"));
}

TEST_F(WatchdogTest, FailedFenceRunIsRepeatedEveryTimeout) {
  // Only the first run fails. The node then counts as not fenced, so the countdown is armed again
  // and FENCE comes at start + 10s and start + 20s.
  scripts.QueueResult(base::New("fence failed"));
  StartWith(10);
  Settled();
  StoreDown();
  ExpectFenceAfterTimeout();
  clock.BlockUntilTimerAt(clock.Now() + 10s);  // a fresh countdown
  clock.Advance(10s);
  EXPECT_EQ(NextFence(), "EVENT=FENCE");
  wd->Stop();
}

TEST_F(WatchdogTest, ZeroTimeoutNeverFencesUntilChanged) {
  StoreDown();
  StartWith(0);
  clock.Advance(1h);
  EXPECT_TRUE(NoCall());
  // The 20s count from the change, not from the start an hour earlier. Push also stores the value,
  // so the fencing task picks it up even if it has not subscribed yet.
  conf.Push({{globalconf::WATCHDOG_TIMEOUT, globalconf::Value::OfUint(20)}});
  clock.BlockUntilTimerAt(clock.Now() + 20s);
  clock.Advance(20s);
  EXPECT_EQ(NextFence(), "EVENT=FENCE");
  wd->Stop();
}

TEST_F(WatchdogTest, RaisedTimeoutRestartsCountdown) {
  StartWith(10);
  Settled();
  StoreDown();
  clock.Advance(5s);
  // Pushed at start + 5s, the new timeout moves the fence from start + 10s to start + 35s.
  conf.Push({{globalconf::WATCHDOG_TIMEOUT, globalconf::Value::OfUint(30)}});
  // The countdown restarts with 30s from now.
  clock.BlockUntilTimerAt(clock.Now() + 30s);
  clock.Advance(29s);
  EXPECT_TRUE(NoCall());
  clock.Advance(1s);
  EXPECT_EQ(NextFence(), "EVENT=FENCE");
  wd->Stop();
}

TEST_F(WatchdogTest, StopDuringGraceSkipsUnfence) {
  StartWith(10);
  Settled();
  StoreDown();
  ExpectFenceAfterTimeout();
  clock.BlockUntilArmed(1);
  StoreUp();
  clock.Advance(*clock.NextDeadline());
  cap.WaitFor("begin grace period after key-value store becomes available");
  // Ends the grace sleep early. Both tasks are joined on return, so the absence of an UNFENCE call
  // below is final.
  wd->Stop();
  EXPECT_TRUE(cap.Has("grace period interrupted"));
  EXPECT_TRUE(NoCall());
}

TEST_F(WatchdogTest, StopOnFailureFencesANodeThatLostTheStore) {
  struct Case {
    const char* name;
    uint64_t timeout;
    bool storeDown;
    bool fences;
  } cases[] = {
      {"store answers", 10, false, false},
      {"store down", 10, true, true},
      {"never fence", 0, true, false},
  };
  // The clock is not advanced in this loop, so no countdown can expire and a fence run can come
  // only from StopOnFailure. StoreUp clears the fault left by the case before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreUp();
    StartWith(c.timeout);
    if (c.storeDown) StoreDown();
    wd->StopOnFailure();
    if (c.fences) {
      EXPECT_EQ(NextFence(), "EVENT=FENCE");
    }
    EXPECT_TRUE(NoCall());
    EXPECT_EQ(wd->Fenced(), c.fences);
    EXPECT_EQ(conf.Subscribers(), 0u);
  }
  // One warning over all three cases: neither the answering store nor the zero timeout logs one.
  EXPECT_EQ(cap.Find("fence node since the key-value store is unavailable").size(), 1u);
}

TEST_F(WatchdogTest, StopOnFailureLeavesAFencedNodeAlone) {
  StartWith(10);
  Settled();
  StoreDown();
  ExpectFenceAfterTimeout();
  // The store is still down and the timeout is 10s, so only the fenced state holds back a second
  // FENCE. The join inside makes sure the first run's result has been stored before it is read.
  wd->StopOnFailure();
  EXPECT_TRUE(NoCall());
  EXPECT_TRUE(wd->Fenced());
}

}  // namespace
}  // namespace korvel::watchdog
