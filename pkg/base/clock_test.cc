#include "pkg/base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pkg/base/select.h"

namespace korvel::base {
namespace {

TEST(FakeClock, TimersFireInDeadlineOrderAtTheirTime) {
  FakeClock clock;
  Time start = clock.Now();
  auto t2 = clock.NewTimer(2s);
  auto t1 = clock.NewTimer(1s);
  std::vector<Duration> seen;
  auto f = clock.AfterFunc(1500ms, [&] { seen.push_back(clock.Now() - start); });
  clock.Advance(999ms);
  EXPECT_FALSE(t1->C().TryRecv());
  clock.Advance(3s);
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
  clock.Advance(3s);
  EXPECT_TRUE(tk->C().TryRecv());
  EXPECT_FALSE(tk->C().TryRecv());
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
  clock.BlockUntilTimerAt(clock.Now() + 1s);
  clock.Advance(1s);
  t.join();
  EXPECT_TRUE(fired);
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
  std::thread adv([&] {
    clock.BlockUntilArmed(1);
    clock.Advance(1s);
  });
  EXPECT_TRUE(SleepContext(bg, 1s, clock));
  adv.join();
}

}  // namespace
}  // namespace korvel::base
