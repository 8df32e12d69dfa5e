#include "pkg/base/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/select.h"

namespace korvel::base {
namespace {

TEST(Chan, UnbufferedSendWaitsForReceiver) {
  Chan<int> ch(0);
  EXPECT_FALSE(ch.TrySend(1));
  std::atomic<bool> sent{false};
  std::thread t([&] {
    EXPECT_TRUE(ch.Send(7));
    sent = true;
  });
  // The sender cannot finish until the value is taken.
  auto v = ch.Recv();
  t.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(v, 7);
}

TEST(Chan, SendGivesUpWhenContextEnds) {
  Chan<int> ch(0);
  auto [ctx, cancel] = WithCancel(Background());
  std::thread t([&, c = cancel] { c(); });
  EXPECT_FALSE(ch.Send(ctx, 1));
  t.join();
  // The withdrawn value is not delivered later.
  EXPECT_FALSE(ch.TryRecv().has_value());
}

TEST(Chan, BufferedKeepsOrderAndCloseDrains) {
  Chan<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));
  ch.Close();
  EXPECT_FALSE(ch.Send(4));
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_EQ(ch.Recv(), 2);
  EXPECT_FALSE(ch.Recv().has_value());
  EXPECT_TRUE(ch.Drained());
  ch.Close();  // idempotent
}

TEST(Chan, CloseReleasesBlockedSender) {
  Chan<int> ch(0);
  auto [ctx, cancel] = WithCancel(Background());
  std::thread t([&] { EXPECT_FALSE(ch.Send(1)); });
  // Closing fails a blocked sender as well as one that arrives later.
  ch.Close();
  t.join();
  EXPECT_FALSE(ch.Recv(ctx).has_value());
  cancel();
}

TEST(Chan, ManyProducersManyConsumersLoseNothing) {
  Chan<int> ch(0);
  constexpr int kProducers = 4, kEach = 500;
  std::atomic<long> sum{0};
  std::atomic<int> count{0};
  std::vector<std::thread> ts;
  for (int p = 0; p < kProducers; ++p) {
    ts.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) ch.Send(p * kEach + i);
    });
  }
  std::vector<std::thread> cs;
  for (int c = 0; c < 3; ++c) {
    cs.emplace_back([&] {
      while (auto v = ch.Recv()) {
        sum += *v;
        ++count;
      }
    });
  }
  for (auto& t : ts) t.join();
  ch.Close();
  for (auto& t : cs) t.join();
  constexpr int n = kProducers * kEach;
  EXPECT_EQ(count, n);
  EXPECT_EQ(sum, static_cast<long>(n) * (n - 1) / 2);
}

// Each value wakes one receiver, so one that is woken but leaves through another case must
// hand the wake-up on. Per round a selecting consumer and one plain receiver per channel
// race for one value on each channel; both values must be taken.
TEST(Chan, WokenSelectThatLeavesElsewherePassesTheWakeUpOn) {
  for (int round = 0; round < 300; ++round) {
    Chan<int> a(1), b(1), got(3);
    auto [stop, cancel] = WithCancel(Background());
    auto report = [&](std::optional<int> v) {
      if (v) got.TrySend(*v);
    };
    std::vector<std::thread> ts;
    ts.emplace_back(
        [&, s = stop] { Select().Recv(a, report).Recv(b, report).Done(s, [] {}).Wait(); });
    ts.emplace_back([&, s = stop] { report(a.Recv(s)); });
    ts.emplace_back([&, s = stop] { report(b.Recv(s)); });
    a.TrySend(1);
    b.TrySend(2);
    auto [deadline, cancelDeadline] = WithTimeout(Background(), 10s);
    int sum = 0;
    for (int i = 0; i < 2; ++i) sum += got.Recv(deadline).value_or(0);
    cancel();
    for (auto& t : ts) t.join();
    cancelDeadline();
    ASSERT_EQ(sum, 3) << "round " << round;
  }
}

// A reply channel is commonly freed by the requester as soon as its Recv returns (or by the
// sender once its Send returns) while the other side is still inside its call.
TEST(Chan, EitherSideMayFreeTheChannelOnceItsCallReturns) {
  for (bool receiver_frees : {true, false}) {
    for (int i = 0; i < 2000; ++i) {
      auto ch = std::make_unique<Chan<int>>(0);
      Chan<int>* p = ch.get();
      std::latch go(2);
      std::thread t;
      if (receiver_frees) {
        t = std::thread([p, &go] {
          go.arrive_and_wait();
          p->Send(1);
        });
        go.arrive_and_wait();
        EXPECT_EQ(ch->Recv(), 1);
      } else {
        t = std::thread([p, &go] {
          go.arrive_and_wait();
          p->Recv();
        });
        go.arrive_and_wait();
        EXPECT_TRUE(ch->Send(1));
      }
      ch.reset();
      t.join();
    }
  }
}

TEST(Select, TakesReadyCaseOrDefault) {
  Chan<int> a(1), b(1);
  Chan<int> null;
  int got = 0;
  EXPECT_EQ(Select().Recv(a, [&](auto v) { got = *v; }).Recv(null, [&](auto) { got = -1; })
                .Default([&] { got = 99; })
                .Wait(),
            -1);
  EXPECT_EQ(got, 99);
  b.TrySend(5);
  EXPECT_EQ(Select().Recv(a, [&](auto v) { got = *v; }).Recv(b, [&](auto v) { got = *v; }).Wait(),
            1);
  EXPECT_EQ(got, 5);
}

TEST(Select, WakesOnSendFromOtherThreadAndOnCancel) {
  Chan<std::string> ch(0);
  std::thread t([&] { ch.Send("hello"); });
  std::string got;
  Select().Recv(ch, [&](auto v) { got = *v; }).Wait();
  t.join();
  EXPECT_EQ(got, "hello");

  auto [ctx, cancel] = WithCancel(Background());
  bool done = false;
  std::thread c([c = cancel] { c(); });
  Select().Recv(ch, [&](auto) {}).Done(ctx, [&] { done = true; }).Wait();
  c.join();
  EXPECT_TRUE(done);
}

TEST(Select, ClosedChannelIsReadyWithAbsentValue) {
  Chan<int> ch(0);
  ch.Close();
  bool closed = false;
  Select().Recv(ch, [&](std::optional<int> v) { closed = !v; }).Wait();
  EXPECT_TRUE(closed);
}

// The case taken must not depend on how many other Selects ran in between: here the ready
// channel's handler runs one inner Select, and the ended context must still win its share.
TEST(Select, HandlerRunningAnotherSelectLetsEveryReadyCaseWin) {
  Chan<int> ready(1), inner(1);
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  int taken[2] = {0, 0};
  constexpr int kRounds = 400;
  for (int i = 0; i < kRounds; ++i) {
    ready.TrySend(1);
    int k = Select()
                .Recv(ready,
                      [&](auto) {
                        inner.TrySend(1);
                        Select().Recv(inner, [](auto) {}).Wait();
                      })
                .Done(ctx, [] {})
                .Wait();
    ++taken[k];
    ready.TryRecv();
  }
  // Each of two ready cases wins about half the time; fewer than a quarter is no chance.
  EXPECT_GE(taken[0], kRounds / 4);
  EXPECT_GE(taken[1], kRounds / 4);
}

}  // namespace
}  // namespace korvel::base
