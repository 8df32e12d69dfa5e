/*
 * Drives a subscriber directly, without a monitor, with one thread acting as both producer and
 * reader.
 */
#include "pkg/korvel/globalconf/subscriber.h"

#include <gtest/gtest.h>

namespace korvel::globalconf {
namespace {

Event Lockout(uint64_t v) { return {{LOCKOUT_THRESHOLD, Value::OfUint(v)}}; }

TEST(Subscriber, FilterKeepsOnlyListedParamsAndSkipsEmptyParts) {
  subscriber s({WATCHDOG_TIMEOUT, REBOOT_THRESHOLD});
  s.Offer(Lockout(1));  // nothing for this subscriber
  s.Offer({{LOCKOUT_THRESHOLD, Value::OfUint(2)}, {WATCHDOG_TIMEOUT, Value::OfUint(20)}});
  EXPECT_EQ(s.ch().Recv(), (Event{{WATCHDOG_TIMEOUT, Value::OfUint(20)}}));
  EXPECT_EQ(s.ch().TryRecv(), std::nullopt);
}

TEST(Subscriber, SlowReaderGetsEveryChangeInOrder) {
  subscriber s({});
  // All 50 offers finish before the first read, which works because Offer queues whatever the
  // channel's single slot cannot take.
  for (uint64_t i = 0; i < 50; ++i) s.Offer(Lockout(i));
  for (uint64_t i = 0; i < 50; ++i) ASSERT_EQ(s.ch().Recv(), Lockout(i));
}

TEST(Subscriber, CloseReturnsWhileASendWaitsAndClosesTheChannel) {
  subscriber s({});
  s.Offer(Lockout(1));
  s.Offer(Lockout(2));  // the task waits: the one slot holds, or will hold, the first
  s.Offer(Lockout(3));
  s.Close();
  // Timing decides whether the first event reached the slot before Close, so both outcomes pass;
  // the second and third must not appear in either.
  auto first = s.ch().Recv();
  if (first) {
    EXPECT_EQ(*first, Lockout(1));
    EXPECT_EQ(s.ch().Recv(), std::nullopt);
  }
  EXPECT_TRUE(s.ch().Drained());
  s.Close();
}

}  // namespace
}  // namespace korvel::globalconf
