/*
 * Checks how configuration settings are parsed, which error text each bad value gives, and how the
 * result is displayed. The Apply tests start from a default Config, apply a small map and compare
 * the fields, the error text or the whole object. The display tests compare complete outputs for
 * the defaults, then look for escaped fragments in a configuration with awkward text. The last
 * test covers Get and the conversions of Value, including a parameter number out of range.
 */
#include "pkg/korvel/globalconf/config.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace korvel::globalconf {
namespace {

// Failing rows leave out param and want, which then take their zero and empty values; the failure
// branch compares only the error text and the unchanged Config.
struct ApplyCase {
  std::string key;
  std::string value;
  std::string want_err;  // empty: success
  Param param;           // checked on success
  Value want;
};

TEST(ConfigApply, Table) {
  const std::string url = "http://pr.local/x";
  // The numeric rows sit on the edges of each range: 65535 passes and 65536 fails for a 16-bit
  // parameter, 255 and 256 do the same for an 8-bit one. Zero is accepted for some parameters and
  // has its own error text for the two that need at least 1. Keys in mixed case show that matching
  // ignores case while the error repeats the spelling given.
  const ApplyCase cases[] = {
      {"watchdog_timeout", "20", "", WATCHDOG_TIMEOUT, Value::OfUint(20)},
      {"WATCHDOG_TIMEOUT", "65535", "", WATCHDOG_TIMEOUT, Value::OfUint(65535)},
      {"Watchdog_Timeout", "0",
       "value of parameter \"Watchdog_Timeout\" must be greater than zero"},
      {"WATCHDOG_TIMEOUT", "65536", "invalid value \"65536\" for \"WATCHDOG_TIMEOUT\" parameter"},
      {"soft_lockout_period", "0",
       "value of parameter \"soft_lockout_period\" must be greater than zero"},
      {"SOFT_LOCKOUT_PERIOD", "120", "", SOFT_LOCKOUT_PERIOD, Value::OfUint(120)},
      {"RESOURCE_SYNC_PERIOD", "0", "", RESOURCE_SYNC_PERIOD, Value::OfUint(0)},
      {"RESOURCE_SYNC_PERIOD", "86400",
       "invalid value \"86400\" for \"RESOURCE_SYNC_PERIOD\" parameter"},
      {"LOCKOUT_THRESHOLD", "255", "", LOCKOUT_THRESHOLD, Value::OfUint(255)},
      {"LOCKOUT_THRESHOLD", "007", "", LOCKOUT_THRESHOLD, Value::OfUint(7)},
      {"LOCKOUT_THRESHOLD", "256", "invalid value \"256\" for \"LOCKOUT_THRESHOLD\" parameter"},
      {"REBOOT_THRESHOLD", "0", "", REBOOT_THRESHOLD, Value::OfUint(0)},
      {"reboot_threshold", "-1", "invalid value \"-1\" for \"reboot_threshold\" parameter"},
      {"REBOOT_THRESHOLD", "+1", "invalid value \"+1\" for \"REBOOT_THRESHOLD\" parameter"},
      {"REBOOT_THRESHOLD", " 1", "invalid value \" 1\" for \"REBOOT_THRESHOLD\" parameter"},
      {"REBOOT_THRESHOLD", "0x1", "invalid value \"0x1\" for \"REBOOT_THRESHOLD\" parameter"},
      {"REBOOT_THRESHOLD", "", "invalid value \"\" for \"REBOOT_THRESHOLD\" parameter"},
      {"REBOOT_THRESHOLD", "1\"", "invalid value \"1\\\"\" for \"REBOOT_THRESHOLD\" parameter"},
      {"PROBLEM_REPORT_LOCAL_STORE_SIZE_LIMIT", "4294967295", "",
       PROBLEM_REPORT_LOCAL_STORE_SIZE_LIMIT, Value::OfUint(4294967295)},
      {"PROBLEM_REPORT_LOCAL_STORE_SIZE_LIMIT", "4294967296",
       "invalid value \"4294967296\" for \"PROBLEM_REPORT_LOCAL_STORE_SIZE_LIMIT\" parameter"},
      {"NODE_CRASH_PER_HOUR_THRESHOLD", "5", "", NODE_CRASH_PER_HOUR_THRESHOLD, Value::OfUint(5)},
      {"node_crash_per_hour_threshold", "6",
       "the value for the \"node_crash_per_hour_threshold\" parameter must not be greater than 5"},
      {"NODE_CRASH_PER_HOUR_THRESHOLD", "4294967296",
       "invalid value \"4294967296\" for \"NODE_CRASH_PER_HOUR_THRESHOLD\" parameter"},
      {"PROBLEM_REPORT_SERVER_URL", url, "", PROBLEM_REPORT_SERVER_URL, Value::OfText(url)},
      {"problem_report_server_url", "", "", PROBLEM_REPORT_SERVER_URL, Value::OfText("")},
      {"COLLECT_PROBLEM_REPORT_ON_NODE_CRASH", "OFF", "", COLLECT_PROBLEM_REPORT_ON_NODE_CRASH,
       Value::OfBool(false)},
      {"COLLECT_PROBLEM_REPORT_ON_NODE_CRASH", "No", "", COLLECT_PROBLEM_REPORT_ON_NODE_CRASH,
       Value::OfBool(false)},
      {"COLLECT_PROBLEM_REPORT_ON_NODE_CRASH", "on", "", COLLECT_PROBLEM_REPORT_ON_NODE_CRASH,
       Value::OfBool(true)},
      {"collect_problem_report_on_node_crash", "True",
       "invalid value \"True\" for \"collect_problem_report_on_node_crash\" parameter, must be "
       "either \"yes\" or \"no\""},
      {"LOCKOUT", "1", "unknown config parameter \"LOCKOUT\""},
  };
  for (const auto& c : cases) {
    // Names the failing row in the test output, since all rows share the same assertions.
    SCOPED_TRACE(c.key + "=" + c.value);
    Config cfg;
    // Start from the opposite flag so that setting it is a visible change.
    if (c.param == COLLECT_PROBLEM_REPORT_ON_NODE_CRASH) {
      // The default flag is true, so without this the row "on" would pass even if Apply did
      // nothing.
      cfg.CollectProblemReportOnNodeCrash = !c.want.Bool();
    }
    // Taken after the flag has been flipped, so the comparison in the failure branch covers
    // exactly what Apply changed.
    const Config before = cfg;
    base::Error err = cfg.Apply({{c.key, c.value}});
    if (c.want_err.empty()) {
      // ASSERT leaves the test at the first failing row, so later rows are not run; the EXPECT
      // checks let the loop go on.
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(cfg.Get(c.param), c.want);
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Text(), c.want_err);
      // Equality compares every field, the private generation too, so a refused single entry must
      // have changed nothing at all.
      EXPECT_EQ(cfg, before);
    }
  }
}

TEST(ConfigApply, AnyInvalidEntryFailsTheCall) {
  // The letter case of the keys puts the bad entry first in one map and last in the other.
  const std::pair<std::string, std::string> orders[] = {
      {"watchdog_timeout", "SOFT_LOCKOUT_PERIOD"}, {"WATCHDOG_TIMEOUT", "soft_lockout_period"}};
  // Upper case sorts before lower case. In the first pair SOFT_LOCKOUT_PERIOD is applied before
  // the bad watchdog_timeout; in the second the bad WATCHDOG_TIMEOUT comes first. Both must give
  // the same kind of error.
  for (const auto& [watchdog, soft] : orders) {
    Config cfg;
    base::Error err = cfg.Apply({{watchdog, "x"}, {soft, "30"}});
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "invalid value \"x\" for \"" + watchdog + "\" parameter");
  }
  Config cfg;
  // An empty map is a success and leaves the defaults as they were.
  EXPECT_FALSE(cfg.Apply({}));
  EXPECT_EQ(cfg, Config());
}

TEST(ConfigApply, EntriesBeforeTheFailureStayApplied) {
  Config cfg;
  // LOCKOUT_THRESHOLD sorts before WATCHDOG_TIMEOUT, so 9 is stored before the 0 is refused. The
  // call does not roll back: the first field keeps 9 and the second its default of 10.
  ASSERT_TRUE(cfg.Apply({{"LOCKOUT_THRESHOLD", "9"}, {"WATCHDOG_TIMEOUT", "0"}}));
  EXPECT_EQ(cfg.LockoutThreshold, 9u);
  EXPECT_EQ(cfg.WatchdogTimeout, 10u);
}

TEST(ConfigDisplay, DefaultsGolden) {
  const Config cfg;
  // The default address comes from the build, so the expected texts take it from the function
  // instead of spelling it out.
  const std::string url(DefaultProblemReportServerURL());
  EXPECT_EQ(cfg.ToString().value(), fmt::format("WATCHDOG_TIMEOUT=10\n"
                                                "LOCKOUT_THRESHOLD=3\n"
                                                "REBOOT_THRESHOLD=2\n"
                                                "SOFT_LOCKOUT_PERIOD=60\n"
                                                "RESOURCE_SYNC_PERIOD=86400\n"
                                                "PROBLEM_REPORT_SERVER_URL={}\n"
                                                "COLLECT_PROBLEM_REPORT_ON_NODE_CRASH=yes\n"
                                                "PROBLEM_REPORT_LOCAL_STORE_SIZE_LIMIT=2048\n"
                                                "NODE_CRASH_PER_HOUR_THRESHOLD=3",
                                                url));
  // Doubled braces are how fmt writes a literal brace; the single {} takes the URL. It is inserted
  // without escaping, so this text holds only for a default address that JSON leaves unchanged.
  EXPECT_EQ(cfg.ToJSON().value(), fmt::format("{{\n"
                                              "\t\"lockout_threshold\": 3,\n"
                                              "\t\"soft_lockout_period\": 60,\n"
                                              "\t\"watchdog_timeout\": 10,\n"
                                              "\t\"resource_sync_period\": 86400,\n"
                                              "\t\"problem_report_server_url\": \"{}\",\n"
                                              "\t\"collect_problem_report_on_node_crash\": true,\n"
                                              "\t\"problem_report_local_store_size_limit\": 2048,\n"
                                              "\t\"node_crash_per_hour_threshold\": 3,\n"
                                              "\t\"reboot_threshold\": 2\n"
                                              "}}",
                                              url));
  // Same member order as the JSON form, with the flag as true rather than the yes of the text
  // form.
  EXPECT_EQ(cfg.ToXML().value(),
            fmt::format("<Config>\n"
                        "\t<lockout_threshold>3</lockout_threshold>\n"
                        "\t<soft_lockout_period>60</soft_lockout_period>\n"
                        "\t<watchdog_timeout>10</watchdog_timeout>\n"
                        "\t<resource_sync_period>86400</resource_sync_period>\n"
                        "\t<problem_report_server_url>{}</problem_report_server_url>\n"
                        "\t<collect_problem_report_on_node_crash>true"
                        "</collect_problem_report_on_node_crash>\n"
                        "\t<problem_report_local_store_size_limit>2048"
                        "</problem_report_local_store_size_limit>\n"
                        "\t<node_crash_per_hour_threshold>3</node_crash_per_hour_threshold>\n"
                        "\t<reboot_threshold>2</reboot_threshold>\n"
                        "</Config>",
                        url));
}

TEST(ConfigDisplay, TextsAreEscapedForTheirFormat) {
  Config cfg;
  // One value holds the characters that are special in either format, plus a newline and a control
  // character. \x01 stands last because a hex escape would swallow any hex digits after it.
  ASSERT_FALSE(cfg.Apply({{"PROBLEM_REPORT_SERVER_URL", "http://a/?x=<1>&y=\"'\n\x01"},
                          {"COLLECT_PROBLEM_REPORT_ON_NODE_CRASH", "no"}}));
  std::string json = cfg.ToJSON().value();
  EXPECT_NE(json.find("\"problem_report_server_url\": "
                      "\"http://a/?x=\\u003c1\\u003e\\u0026y=\\\"'\\n\\u0001\""),
            std::string::npos)
      << json;
  EXPECT_NE(json.find("\"collect_problem_report_on_node_crash\": false"), std::string::npos);
  std::string xml = cfg.ToXML().value();
  // Quotes and the newline become numeric references. XML 1.0 cannot carry the character 1 at all,
  // so U+FFFD is expected in its place, here as its three UTF-8 bytes.
  EXPECT_NE(xml.find("<problem_report_server_url>http://a/?x=&lt;1&gt;&amp;y=&#34;&#39;&#xA;"
                     "\xEF\xBF\xBD</problem_report_server_url>"),
            std::string::npos)
      << xml;
  // The trailing newline in the pattern shows that the flag's line ends right after "no" and that
  // another line follows.
  EXPECT_NE(cfg.ToString().value().find("COLLECT_PROBLEM_REPORT_ON_NODE_CRASH=no\n"),
            std::string::npos);
}

TEST(ConfigValue, KindsAndOutOfRangeParam) {
  const Config cfg;
  EXPECT_EQ(cfg.Get(WATCHDOG_TIMEOUT).Seconds(), std::chrono::seconds(10));
  EXPECT_EQ(cfg.Get(PROBLEM_REPORT_SERVER_URL).ToString(), DefaultProblemReportServerURL());
  EXPECT_TRUE(cfg.Get(COLLECT_PROBLEM_REPORT_ON_NODE_CRASH).Bool());
  // The valid numbers end at 8, so 9 is the first one past them.
  EXPECT_TRUE(cfg.Get(static_cast<Param>(9)).IsEmpty());
  EXPECT_EQ(String(static_cast<Param>(9)), "unknown");
  // This many seconds does not fit in a Duration, so the conversion must stop at the maximum
  // instead of wrapping round.
  EXPECT_EQ(Value::OfUint(UINT64_MAX).Seconds(), base::Duration::max());
  // Asking a number for its boolean ends the process; EXPECT_DEATH runs the call in a child
  // process and looks for the message on its standard error.
  EXPECT_DEATH(cfg.Get(LOCKOUT_THRESHOLD).Bool(), "not a boolean");
}

}  // namespace
}  // namespace korvel::globalconf
