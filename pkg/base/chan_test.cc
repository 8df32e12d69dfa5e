#include "pkg/base/chan.h"

#include <gtest/gtest.h>

#include <atomic>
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

}  // namespace
}  // namespace korvel::base
