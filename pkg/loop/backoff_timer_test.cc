#include "pkg/loop/backoff_timer.h"

#include <gtest/gtest.h>

#include <thread>

#include "pkg/logging/capture.h"

namespace korvel::loop {
namespace {

using namespace std::chrono_literals;

TEST(BackoffTimer, Sequence) {
  base::FakeClock clock;
  BackoffTimer bt(clock);
  std::vector<base::Duration> want = {10ms,  20ms,  40ms,  80ms,    160ms,  320ms, 640ms,
                                      1280ms, 2560ms, 5120ms, 10240ms, 10s,  10s};
  for (auto w : want) {
    bt.Start(base::Background());
    EXPECT_EQ(*clock.NextDeadline(), w);
    bt.Stop();
  }
  bt.Reset();
  bt.Start(base::Background());
  EXPECT_EQ(*clock.NextDeadline(), 10ms);
}

TEST(BackoffTimer, WaitFiresOrEndsOnDone) {
  base::FakeClock clock;
  BackoffTimer bt(clock);
  logging::CaptureForTest cap;
  bt.Start(base::Background());
  std::thread adv([&] { clock.Advance(10ms); });
  EXPECT_TRUE(bt.Wait(base::Chan<base::Unit>()));
  adv.join();
  auto rec = cap.Find("expired after timeout");
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0].Find("timeout")->Text(), "10ms");
  EXPECT_EQ(rec[0].Find("component")->Text(), "backoff_timer");

  auto [ctx, cancel] = base::WithCancel(base::Background());
  bt.Start(ctx);
  cancel();
  EXPECT_FALSE(bt.Wait(ctx.Done()));
  EXPECT_TRUE(bt.Chan().IsNull());  // dropped
  EXPECT_EQ(clock.Armed(), 0u);
  EXPECT_EQ(bt.LastDuration(), 20ms);
}

TEST(BackoffTimer, StopDiscardsUntakenFire) {
  base::FakeClock clock;
  BackoffTimer bt(clock);
  bt.Start(base::Background());
  clock.Advance(10ms);
  bt.Stop();
  EXPECT_FALSE(bt.Chan().TryRecv());
  bt.Start(base::Background());  // re-armed: 20ms, no stale fire
  EXPECT_FALSE(bt.Chan().TryRecv());
  clock.Advance(20ms);
  EXPECT_TRUE(bt.Chan().TryRecv());
}

}  // namespace
}  // namespace korvel::loop
