#include "pkg/base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "pkg/base/select.h"

namespace korvel::base {
namespace {

TEST(FakeClock, TimersFireInDeadlineOrderAtTheirTime) {
  FakeClock clock;
  Time start = clock.Now();
  auto t2 = clock.NewTimer(2s);
  auto t1 = clock.NewTimer(1s);
  std::vector<Duration> seen;
  // The handle must stay alive, because destroying it would stop the timer. The function runs
  // inside Advance on this thread, so seen needs no lock.
  auto f = clock.AfterFunc(1500ms, [&] { seen.push_back(clock.Now() - start); });
  clock.Advance(999ms);
  EXPECT_FALSE(t1->C().TryRecv());
  clock.Advance(3s);
  // The value sent is the deadline at which the timer fired, 1s, and not the 3999ms at which
  // Advance ends.
  EXPECT_EQ(*t1->C().TryRecv() - start, 1s);
  EXPECT_EQ(*t2->C().TryRecv() - start, 2s);
  EXPECT_EQ(seen, std::vector<Duration>{1500ms});
  EXPECT_EQ(clock.Now() - start, 3999ms);
}

TEST(FakeClock, StopAndResetDiscardStaleFire) {
  FakeClock clock;
  auto t = clock.NewTimer(1s);
  clock.Advance(1s);
  EXPECT_FALSE(t->Stop());  // already fired
  EXPECT_FALSE(t->C().TryRecv());
  t->Reset(1s);
  EXPECT_TRUE(t->Stop());
  clock.Advance(5s);
  EXPECT_FALSE(t->C().TryRecv());
  t.reset();
  EXPECT_EQ(clock.Armed(), 0u);
}

TEST(FakeClock, TickerDropsUntakenTicks) {
  FakeClock clock;
  auto tk = clock.NewTicker(1s);
  // Ticks fall due at 1s, 2s and 3s, but the channel holds one, so a single receive succeeds.
  clock.Advance(3s);
  EXPECT_TRUE(tk->C().TryRecv());
  EXPECT_FALSE(tk->C().TryRecv());
  // Reset counts from now, 3s, so the next tick is due at 13s; the 9s step stops at 12s.
  tk->Reset(10s);
  clock.Advance(9s);
  EXPECT_FALSE(tk->C().TryRecv());
  clock.Advance(1s);
  EXPECT_TRUE(tk->C().TryRecv());
}

TEST(FakeClock, BlockUntilArmedWaitsForAnotherThread) {
  FakeClock clock;
  std::atomic<bool> fired{false};
  std::thread t([&] {
    Chan<Time> c = clock.After(1s);
    c.Recv();
    fired = true;
  });
  clock.BlockUntilArmed(1);
  EXPECT_FALSE(clock.BlockUntilTimerAt(clock.Now() + 2s, 1ms));
  clock.BlockUntilTimerAt(clock.Now() + 1s);
  clock.Advance(1s);
  t.join();
  EXPECT_TRUE(fired);
}

// Stop or Reset landing while the clock fires the timer: once the call has returned, the old
// fire never arrives. Each case races one way of disarming against the firing side.
struct DisarmCase {
  const char* name;
  void (*disarm)(Timer&);
};
// Reset re-arms for 1h, far past the time these races cover, so a value found afterwards can only
// be the old fire.
const DisarmCase kDisarmCases[] = {
    {"Stop", [](Timer& t) { t.Stop(); }},
    {"Reset", [](Timer& t) { t.Reset(1h); }},
};

// Counts the timers whose channel holds a value.
int LateFires(const std::vector<std::unique_ptr<Timer>>& ts) {
  int late = 0;
  for (const auto& t : ts) late += t->C().TryRecv().has_value() ? 1 : 0;
  return late;
}

TEST(FakeClock, DisarmRacingAdvanceLeavesNoLateFire) {
  constexpr int kRounds = 48, kTimers = 1000;
  for (const auto& c : kDisarmCases) {
    int late = 0;
    for (int r = 0; r < kRounds; ++r) {
      FakeClock clock;
      std::vector<std::unique_ptr<Timer>> ts;
      for (int i = 1; i <= kTimers; ++i) ts.push_back(clock.NewTimer(i * 1us));
      // Both threads leave the latch together, so the disarming overlaps the firing of deadlines
      // from 1us to 1000us.
      std::latch go(2);
      std::thread adv([&] {
        go.arrive_and_wait();
        clock.Advance(kTimers * 1us);
      });
      go.arrive_and_wait();
      for (auto& t : ts) c.disarm(*t);
      adv.join();
      late += LateFires(ts);
    }
    EXPECT_EQ(late, 0) << c.name;
  }
}

TEST(RealClock, DisarmRacingTheServiceThreadLeavesNoLateFire) {
  Clock& clock = SystemClock();
  constexpr int kThreads = 4, kEach = 5000;
  auto [ctx, cancel] = WithTimeout(Background(), 60s);
  for (const auto& c : kDisarmCases) {
    std::vector<std::vector<std::unique_ptr<Timer>>> ts(kThreads);
    std::vector<std::thread> th;
    for (int k = 0; k < kThreads; ++k) {
      th.emplace_back([&, k] {
        for (int i = 0; i < kEach; ++i) {
          // Delays cycle from 0 to 19us, so the disarm can land before, during or after the fire.
          // Each thread fills only its own ts[k], so no lock is needed.
          ts[k].push_back(clock.NewTimer(std::chrono::microseconds(i % 20)));
          c.disarm(*ts[k].back());
        }
      });
    }
    for (auto& t : th) t.join();
    // Timers fire in deadline order, so once a later one fired every earlier fire is sent.
    ASSERT_TRUE(clock.After(1ms).Recv(ctx)) << c.name;
    int late = 0;
    for (const auto& v : ts) late += LateFires(v);
    EXPECT_EQ(late, 0) << c.name;
  }
  cancel();
}

TEST(RealClock, TimerAndTickerFire) {
  Clock& clock = SystemClock();
  auto t = clock.NewTimer(5ms);
  auto tk = clock.NewTicker(1ms);
  EXPECT_TRUE(t->C().Recv());
  EXPECT_TRUE(tk->C().Recv());
  EXPECT_TRUE(tk->C().Recv());
  tk->Stop();
  std::atomic<int> n{0};
  Chan<Unit> done(1);
  auto f = clock.AfterFunc(1ms, [&] {
    ++n;
    done.TrySend(Unit{});
  });
  done.Recv();
  EXPECT_EQ(n, 1);
  EXPECT_TRUE(clock.After(1ms).Recv());
}

TEST(Context, SleepContextEndsEarlyOnCancel) {
  FakeClock clock;
  auto [ctx, cancel] = WithCancel(Background());
  std::thread t([&, c = cancel] {
    clock.BlockUntilArmed(1);
    c();
  });
  EXPECT_FALSE(SleepContext(ctx, 1h, clock));
  t.join();
  auto bg = Background();
  // The first sleep destroyed its timer on return, so the armed count is zero again and this wait
  // sees only the second sleep's timer.
  std::thread adv([&] {
    clock.BlockUntilArmed(1);
    clock.Advance(1s);
  });
  EXPECT_TRUE(SleepContext(bg, 1s, clock));
  adv.join();
}

}  // namespace
}  // namespace korvel::base
