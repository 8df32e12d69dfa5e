/*
 * Checks FormatStamp against fixed times: padding, the number of fraction digits, and the zone
 * offset.
 */
#include "pkg/korvel/commandline/logtool/stamp.h"

#include <gtest/gtest.h>

namespace korvel::logtool {
namespace {

TEST(Stamp, Formats) {
  struct Case {
    base::Time t;
    int digits;
    std::string want;
  };
  // Fractions are cut, not rounded: 999999999 ns at three digits is divided by ten six times,
  // giving 999, so 23:59:59 does not roll over. 7000000 ns gives 7, padded to 007.
  const Case cases[] = {
      {base::Time::Date(2026, 3, 7, 9, 5, 2, 123456789), 3, "Mar  7 09:05:02.123"},
      {base::Time::Date(2026, 3, 7, 9, 5, 2, 123456789), 6, "Mar  7 09:05:02.123456"},
      {base::Time::Date(2026, 12, 19, 23, 59, 59, 999999999), 3, "Dec 19 23:59:59.999"},
      {base::Time::Date(2026, 1, 1, 0, 0, 0, 7000000), 3, "Jan  1 00:00:00.007"},
      {base::Time::Date(2026, 1, 1, 0, 0, 0, 7000000), 0, "Jan  1 00:00:00"},
      // Shown in the time's own offset: 23:30 UTC is the next day at +01:00.
      {base::Time::Date(2026, 2, 28, 23, 30, 0, 0).In(3600), 3, "Mar  1 00:30:00.000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatStamp(c.t, c.digits), c.want);
  }
}

}  // namespace
}  // namespace korvel::logtool
