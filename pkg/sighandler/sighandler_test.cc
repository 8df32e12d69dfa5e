/*
 * Exercises the handlers with real signals sent to the process and, where timing matters, with
 * signals injected through DispatchForTest. Channels make the handler's progress visible, so no
 * test sleeps. Cases that must kill the process run in death tests.
 */
#include "pkg/sighandler/sighandler.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>

namespace korvel::sighandler {
namespace {

TEST(Sighandler, RealSignalReachesHandler) {
  base::Chan<int> got(4);
  auto h = New([&](int sig) { got.Send(sig); }, {SIGUSR1, SIGHUP});
  // SIGHUP is sent only after SIGUSR1 was received, so the single waiting slot cannot drop either.
  kill(getpid(), SIGUSR1);
  EXPECT_EQ(got.Recv(), SIGUSR1);
  kill(getpid(), SIGHUP);
  EXPECT_EQ(got.Recv(), SIGHUP);
  h->Uninstall();
}

TEST(Sighandler, OneAtATimeAndDropsWhileOneWaits) {
  base::Chan<int> entered(0);
  base::Chan<base::Unit> release(0);
  std::atomic<int> calls{0};
  auto h = New(
      [&](int sig) {
        ++calls;
        entered.Send(sig);
        release.Recv();
      },
      {SIGUSR2});
  DispatchForTest(SIGUSR2);
  // This receive proves the first signal has left the slot, so the next one can wait there.
  EXPECT_EQ(entered.Recv(), SIGUSR2);  // the handler is busy with the first
  DispatchForTest(SIGUSR2);            // waits in the channel
  DispatchForTest(SIGUSR2);            // dropped
  release.Send(base::Unit{});
  EXPECT_EQ(entered.Recv(), SIGUSR2);
  release.Send(base::Unit{});
  h->Uninstall();  // returns after the task ended
  EXPECT_EQ(calls, 2);
}

TEST(Sighandler, UninstalledSignalKeepsDefaultAction) {
  // A forked child would lack the dispatcher thread: re-run the binary instead.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exit status must show death by the signal itself, not a normal exit.
  EXPECT_EXIT(
      {
        auto h = New([](int) {}, {SIGTERM});
        h->Uninstall();
        kill(getpid(), SIGTERM);
        pause();
      },
      ::testing::KilledBySignal(SIGTERM), "");
  EXPECT_EXIT(
      {
        sighandler::Setup();
        kill(getpid(), SIGINT);
        pause();
      },
      ::testing::KilledBySignal(SIGINT), "");
}

TEST(Sighandler, BrokenPipeIsAnError) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // With no reader left, the write raises SIGPIPE, which is ignored, and fails with EPIPE.
  close(fds[0]);
  EXPECT_EQ(write(fds[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  close(fds[1]);
}

}  // namespace
}  // namespace korvel::sighandler
