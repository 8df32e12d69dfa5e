/*
 * Checks the text form of a change set and the comparison that produces one, with no old
 * configuration, an equal one and one that differs in two fields.
 */
#include "pkg/korvel/globalconf/event.h"

#include <gtest/gtest.h>

namespace korvel::globalconf {
namespace {

TEST(Event, String) {
  EXPECT_EQ(String(Event{}), "[]");
  // The map sorts its entries, so the expected text follows the order of Param, not the order
  // written here.
  Event e{{WATCHDOG_TIMEOUT, Value::OfUint(20)},
          {PROBLEM_REPORT_SERVER_URL, Value::OfText("http://x")},
          {COLLECT_PROBLEM_REPORT_ON_NODE_CRASH, Value::OfBool(false)}};
  EXPECT_EQ(String(e),
            "[WATCHDOG_TIMEOUT={20} PROBLEM_REPORT_SERVER_URL={http://x} "
            "COLLECT_PROBLEM_REPORT_ON_NODE_CRASH={false}]");
}

TEST(Event, Diff) {
  const Config defaults;
  EXPECT_EQ(getDiff(nullptr, defaults).size(), kAllParams.size());
  EXPECT_TRUE(getDiff(&defaults, defaults).empty());
  Config changed;
  // Zero and the empty text are real values: a change to either must be reported, not taken as
  // unset.
  changed.LockoutThreshold = 0;
  changed.ProblemReportServerURL = "";
  EXPECT_EQ(getDiff(&defaults, changed), (Event{{LOCKOUT_THRESHOLD, Value::OfUint(0)},
                                                {PROBLEM_REPORT_SERVER_URL, Value::OfText("")}}));
}

}  // namespace
}  // namespace korvel::globalconf
