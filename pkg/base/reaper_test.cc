#include "pkg/base/reaper.h"

#include <gtest/gtest.h>

#include <atomic>

namespace korvel::base {
namespace {

TEST(Reaper, JoinsFinishedThreadsOnAdoptAndTheRestWhenDestroyed) {
  Chan<Unit> release(0);
  std::atomic<int> ended{0};
  {
    Reaper r;
    Chan<Unit> done1(0), done2(0);
    r.Adopt(std::jthread([=, &ended] {
              ++ended;
              done1.Close();
            }),
            done1);
    // A thread that is still running stays adopted; the finished one is joined.
    r.Adopt(std::jthread([=, &ended] {
              release.Recv();
              ++ended;
              done2.Close();
            }),
            done2);
    while (!done1.Drained()) done1.Recv();
    r.Adopt(std::jthread([] {}), Chan<Unit>(0));
    EXPECT_EQ(r.Pending(), 2u);
    release.Close();
  }
  // The destructor joined the thread that was still blocked when the reaper went away.
  EXPECT_EQ(ended, 2);
}

}  // namespace
}  // namespace korvel::base
