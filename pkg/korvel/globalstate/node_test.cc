/*
 * Checks the crash window, the builder's defaults and the marking of resources as broken. The
 * crash test runs a table on fresh nodes and compares both the answer and the history left behind;
 * the resource test follows one mark through clones to show that copies do not share it.
 */
#include "pkg/korvel/globalstate/node.h"

#include <gtest/gtest.h>

namespace korvel::globalstate {
namespace {

using base::Time;

// A moment on one fixed day, so cases differ by hour, minute and nanosecond alone.
Time At(int hour, int min, int64_t nsec = 0) { return Time::Date(2026, 3, 1, hour, min, 0, nsec); }

TEST(Node, UpdateCrashHistory) {
  struct Case {
    const char* what;
    std::vector<Time> history;
    Time crash;
    uint64_t threshold;
    bool want;
    std::vector<Time> after;
  } cases[] = {
      {"threshold reached", {At(10, 0), At(10, 30)}, At(10, 59), 3, true, {}},
      {"oldest outside the hour",
       {At(9, 58), At(10, 30)},
       At(10, 59),
       3,
       false,
       {At(10, 30), At(10, 59)}},
      {"exactly one hour stays", {At(9, 59)}, At(10, 59), 3, false, {At(9, 59), At(10, 59)}},
      {"one nanosecond more drops", {At(9, 58, 999999999)}, At(10, 59), 3, false, {At(10, 59)}},
      {"a recorded time after the crash stays",
       {At(11, 30)},
       At(10, 59),
       3,
       false,
       {At(11, 30), At(10, 59)}},
      {"centuries away drops",
       {Time(), Time::Date(2500, 1, 1, 0, 0, 0, 0)},
       At(10, 59),
       2,
       false,
       {At(10, 59)}},
      {"threshold 0 never suspends", {At(10, 0), At(10, 1)}, At(10, 2), 0, false, {}},
      {"threshold 1 always does", {}, At(10, 2), 1, true, {}},
  };
  for (const auto& c : cases) {
    Node n;
    n.CrashHistory = c.history;
    EXPECT_EQ(n.UpdateCrashHistory(c.crash, c.threshold), c.want) << c.what;
    // An answer of true must leave an empty history, while false keeps the crashes in the window
    // plus the new one, except with threshold 0, which empties it.
    EXPECT_EQ(n.CrashHistory, c.after) << c.what;
  }
}

TEST(Node, BuilderDefaults) {
  Node n = NewNodeBuilder().Address("10.0.0.1").Build();
  EXPECT_EQ(n.Status, "ok");
  EXPECT_EQ(n.Address, "10.0.0.1");
  EXPECT_TRUE(n.Resources.Content.empty());
  EXPECT_TRUE(n.Annotations.empty());
  EXPECT_EQ(NewNodeBuilder().Status("suspended").Build().Status, "suspended");
}

TEST(Resource, EqualityCloneAndBrokenMark) {
  base::FakeClock clock(Time::Date(2026, 5, 6, 7, 8, 9, 10));
  Resource a{1, "/p", std::nullopt};
  Resource b = a.Clone();
  b.SetBroken("boom", clock);
  EXPECT_TRUE(a.IsEqual(b));  // broken marks are not compared
  EXPECT_FALSE(a.Broken.has_value());
  ASSERT_TRUE(b.Broken.has_value());
  EXPECT_EQ(b.Broken->Msg, "boom");
  // Compared as an instant, because SetBroken converts the clock's time to the local zone.
  EXPECT_TRUE(b.Broken->Timestamp.Equal(clock.Now()));

  // Set by hand, as SetBroken does not touch it; it must survive both the clone and the second
  // SetBroken.
  b.Broken->DeleteOnRelocationFailure = true;
  clock.Advance(std::chrono::seconds(1));
  Resource c = b.Clone();
  c.SetBroken("again", clock);
  EXPECT_TRUE(c.Broken->DeleteOnRelocationFailure);
  EXPECT_EQ(b.Broken->Msg, "boom");  // the clone has its own mark
  EXPECT_FALSE(c.Broken->IsEqual(*b.Broken));
  EXPECT_FALSE(a.IsEqual(Resource{2, "/p", std::nullopt}));
  EXPECT_FALSE(a.IsEqual(Resource{1, "/q", std::nullopt}));

  BrokenEntry utc{"m", Time::Date(2026, 1, 1, 12, 0, 0, 0)};
  // The offset is 7200 seconds, so 14:00 here is 12:00 in UTC.
  BrokenEntry shifted{"m", Time::Date(2026, 1, 1, 14, 0, 0, 0, 7200)};
  EXPECT_TRUE(utc.IsEqual(shifted));  // the same instant in another zone
}

}  // namespace
}  // namespace korvel::globalstate
