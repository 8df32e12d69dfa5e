/*
 * Checks durations and times mainly through their text, so that calendar conversion, offsets and
 * trimming are tested together. Times built from fields carry no monotonic reading and follow the
 * wall-clock path; the pair from SystemNow follows the monotonic one.
 */
#include "pkg/base/time.h"

#include <gtest/gtest.h>

namespace korvel::base {
namespace {

// Covers the change of unit at each limit, the zero minutes and seconds kept after a larger unit,
// a sign, and a fraction with leading zeros.
TEST(Duration, CompactText) {
  struct {
    Duration d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},          {1ns, "1ns"},          {1500ns, "1.5\u00b5s"},
      {10ms, "10ms"},       {1500us, "1.5ms"},     {1280ms, "1.28s"},
      {10240ms, "10.24s"},  {90s, "1m30s"},        {60s, "1m0s"},
      {3600s, "1h0m0s"},    {24h, "24h0m0s"},      {4min, "4m0s"},
      {-1500ms, "-1.5s"},   {3661s + 5ms, "1h1m1.005s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

TEST(Time, ZeroTimeIsYearOne) {
  Time z;
  EXPECT_TRUE(z.IsZero());
  EXPECT_EQ(z.RFC3339Nano(), "0001-01-01T00:00:00Z");
  // operator== also compares the offset, so this needs Date to default to UTC like the zero time.
  EXPECT_EQ(Time::Date(1, 1, 1, 0, 0, 0, 0), z);
}

TEST(Time, RFC3339TrimsFraction) {
  EXPECT_EQ(Time::Unix(0).RFC3339Nano(), "1970-01-01T00:00:00Z");
  EXPECT_EQ(Time::Date(2024, 2, 29, 13, 4, 5, 120000000).RFC3339Nano(),
            "2024-02-29T13:04:05.12Z");
  EXPECT_EQ(Time::Date(2024, 2, 29, 13, 4, 5, 1, 3600 + 1800).RFC3339Nano(),
            "2024-02-29T13:04:05.000000001+01:30");
  EXPECT_EQ(Time::Date(2024, 1, 1, 0, 0, 0, 0, -7 * 3600).RFC3339(),
            "2024-01-01T00:00:00-07:00");
}

TEST(Time, ParseRoundTrip) {
  // The inputs must already be in the form RFC3339Nano writes, with no trailing zeros in the
  // fraction. The last one lies before 1970, at second -1 plus 500000000 ns.
  for (const char* s : {"2024-02-29T13:04:05.12Z", "0001-01-01T00:00:00Z",
                        "2026-12-18T19:29:10.123456789-05:00", "1969-12-31T23:59:59.5Z"}) {
    auto t = Time::ParseRFC3339(s);
    ASSERT_TRUE(t.has_value()) << s;
    EXPECT_EQ(t->RFC3339Nano(), s);
  }
  auto t = Time::ParseRFC3339("2024-01-01T01:00:00+01:00");
  ASSERT_TRUE(t);
  // Equal ignores the offset; operator== would be false here, with 3600 against 0.
  EXPECT_TRUE(t->Equal(Time::Date(2024, 1, 1, 0, 0, 0, 0)));
  // In order: empty, month 13, 29 February outside a leap year, a space for the T, no zone, a
  // point without digits, and trailing text.
  for (const char* bad : {"", "2024-13-01T00:00:00Z", "2023-02-29T00:00:00Z",
                          "2024-01-01 00:00:00Z", "2024-01-01T00:00:00", "2024-01-01T00:00:00.Z",
                          "2024-01-01T00:00:00Zjunk"}) {
    EXPECT_FALSE(Time::ParseRFC3339(bad).has_value()) << bad;
  }
}

TEST(Time, YearZeroAndCivil) {
  Time t = Time::Date(0, 3, 1, 12, 0, 0, 5);
  auto c = t.ToCivil();
  EXPECT_EQ(c.year, 0);
  EXPECT_EQ(c.month, 3);
  EXPECT_EQ(c.day, 1);
  EXPECT_EQ(c.nsec, 5);
  // Year 0 lies before the zero time, so its stored seconds are negative.
  EXPECT_TRUE(t.Before(Time()));
  EXPECT_EQ(Time::Date(2026, 12, 18, 0, 0, 0, 0).ToCivil().weekday, 5);  // a Friday
}

TEST(Time, ArithmeticAndMonotonic) {
  Time a = Time::Date(2024, 1, 1, 0, 0, 0, 900000000);
  Time b = a + 200ms;
  EXPECT_EQ(b.RFC3339Nano(), "2024-01-01T00:00:01.1Z");
  EXPECT_EQ(b - a, 200ms);
  // Subtraction adds -1s: the nanoseconds stay at 900000000 and the seconds drop by one, into the
  // previous year.
  EXPECT_EQ((a - 1s).RFC3339Nano(), "2023-12-31T23:59:59.9Z");
  Time n1 = Time::SystemNow();
  Time n2 = Time::SystemNow();
  // Two readings may be equal, so only a step backwards fails.
  EXPECT_GE((n2 - n1).count(), 0);
  EXPECT_EQ(n1.StripMono(), n1.StripMono());
  // Far-apart instants saturate instead of overflowing.
  EXPECT_EQ(Time::Date(9999, 1, 1, 0, 0, 0, 0) - Time(), Duration::max());
  // The opposite order must stop at the lower limit.
  EXPECT_EQ(Time() - Time::Date(9999, 1, 1, 0, 0, 0, 0), Duration::min());
}

}  // namespace
}  // namespace korvel::base
