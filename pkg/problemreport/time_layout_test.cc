/*
 * Runs ParseInLocal over tables of layouts and values, once for texts it must read and once for
 * texts it must refuse, and checks the widths of three named layouts. The parsing tests run under
 * the LocalZone fixture, which sets the process's time zone before each test and clears it
 * afterwards, so the expected offsets do not depend on the machine. Results are compared as text,
 * which checks the offset and the fraction along with the instant.
 */
#include "pkg/problemreport/time_layout.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

namespace korvel::problemreport {
namespace {

// A zone with daylight saving time that needs no zone files: +01:00, +02:00 in summer.
class LocalZone : public ::testing::Test {
 protected:
  void SetUp() override {
    // In this notation offsets count westward, so -1 is an hour east of UTC. Summer time runs from
    // the last Sunday of March to the last Sunday of October, 03:00.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    // Makes the C library take up the changed TZ; localtime_r need not look at the variable
    // itself.
    tzset();
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
};

TEST_F(LocalZone, ParsesTheLogLayouts) {
  struct {
    std::string_view layout, value;
    const char* want;
  } cases[] = {
      // A yearless syslog stamp is year 0, in the local zone (with its summer time).
      {kSystemLogLayout, "Mar  7 09:15:02", "0000-03-07T09:15:02+01:00"},
      {kSystemLogLayout, "Feb 29 00:00:00", "0000-02-29T00:00:00+01:00"},
      {kStorageLogLayout, "2024-03-07 09:15:02", "2024-03-07T09:15:02+01:00"},
      // A fraction the layout does not name is still read, with any number of digits.
      {kStorageLogLayout, "2024-08-07 09:15:02.5", "2024-08-07T09:15:02.5+02:00"},
      {kToolLogLayout, "2024-03-07T09:15:02.123456+05:30", "2024-03-07T09:15:02.123456+05:30"},
      {kToolLogLayout, "2024-03-07T09:15:02Z", "2024-03-07T09:15:02Z"},
      {kToolLogLayout, "2024-03-07T09:15:02.1234567891234Z", "2024-03-07T09:15:02.123456789Z"},
      {kDaemonLogLayout, "2024-03-07T09:15:02.000000001-07:00",
       "2024-03-07T09:15:02.000000001-07:00"},
      {"02 Jan 06 3:04PM", "05 Mar 24 9:07PM", "2024-03-05T21:07:00+01:00"},
  };
  for (const auto& c : cases) {
    auto t = ParseInLocal(c.layout, c.value);
    // Stops at the first text that fails to parse, since t is dereferenced next.
    ASSERT_TRUE(t) << c.value << ": " << t.error().Text();
    EXPECT_EQ(t->RFC3339Nano(), c.want) << c.value;
  }
}

TEST_F(LocalZone, RefusesWhatTheLayoutDoesNotDescribe) {
  struct {
    std::string_view layout, value;
    const char* want;
  } cases[] = {
      {kSystemLogLayout, "Mar  7 09:15",
       R"(parsing time "Mar  7 09:15" as "Jan _2 15:04:05": cannot parse "" as ":")"},
      {kSystemLogLayout, "Foo  7 09:15:02",
       R"(parsing time "Foo  7 09:15:02" as "Jan _2 15:04:05": )"
       R"(cannot parse "Foo  7 09:15:02" as "Jan")"},
      {kSystemLogLayout, "Feb 30 09:15:02", R"(parsing time "Feb 30 09:15:02": day out of range)"},
      {kStorageLogLayout, "2024-13-01 00:00:00",
       R"(parsing time "2024-13-01 00:00:00": month out of range)"},
      {kStorageLogLayout, "2024-01-01 24:00:00",
       R"(parsing time "2024-01-01 24:00:00": hour out of range)"},
      {kStorageLogLayout, "2024-01-01 00:00:00 x",
       R"(parsing time "2024-01-01 00:00:00 x": extra text: " x")"},
      {kToolLogLayout, "2024-03-07T09:15:02",
       R"(parsing time "2024-03-07T09:15:02" as "2006-01-02T15:04:05.999999Z07:00": )"
       R"(cannot parse "" as "Z07:00")"},
  };
  for (const auto& c : cases) {
    auto t = ParseInLocal(c.layout, c.value);
    ASSERT_FALSE(t) << c.value;
    // Pins the whole message, quoted text included.
    EXPECT_EQ(t.error().Text(), c.want);
  }
}

TEST(TimeLayout, WidthsOfTheNamedLayouts) {
  // The log signatures match timestamps of exactly these widths at line start.
  EXPECT_EQ(kSystemLogLayout.size(), 15u);
  EXPECT_EQ(kStorageLogLayout.size(), 19u);
  // 19 for date and time, 7 for the fraction, 6 for the zone.
  EXPECT_EQ(kToolLogLayout.size(), 32u);
}

}  // namespace
}  // namespace korvel::problemreport
