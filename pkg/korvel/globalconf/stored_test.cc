/*
 * Checks the way from stored JSON text to runtime values and back to text. Read decodes a text and
 * converts it with a chosen generation, and the table test looks at one parameter of each result.
 * The other tests cover which members the encoder writes and how the generation takes part in
 * equality, in getDiff and in Apply.
 */
#include "pkg/korvel/globalconf/stored.h"

#include <gtest/gtest.h>

#include "pkg/korvel/globalconf/event.h"
#include "pkg/korvel/kvclient/codec.h"
#include "pkg/korvel/kvclient/records.h"

namespace korvel::globalconf {
namespace {

// The runtime form of a stored JSON text.
Config Read(std::string_view json, uint64_t generation = 0) {
  proto::GlobalConfig rec;
  base::Error err = kvclient::DecodeJSON(json, rec);
  // A non-fatal check, because the fatal ASSERT macros cannot be used in a function that returns a
  // value.
  EXPECT_FALSE(err) << err.Text();
  return convertStoredToRuntime(rec, generation);
}

// The rows contrast absent, gated and zero members. A resource_sync_period of 600 reads as 86400
// without "gc:rsp" and as 600 with it, while a stored 0 stays 0, so zero is told apart from
// missing. The lockout, watchdog and reboot members have no such fallback and read as 0 when
// missing.
TEST(StoredConfig, MissingAndGatedMembers) {
  struct Case {
    std::string name;
    std::string json;
    Param param;
    Value want;
  };
  const std::string url(DefaultProblemReportServerURL());
  // The "Soft_Lockout_Period" row also expects the decoder to accept a member name in mixed case.
  const Case cases[] = {
      {"sync period without gc:rsp", R"({"capabilities":["basic"],"resource_sync_period":600})",
       RESOURCE_SYNC_PERIOD, Value::OfUint(86400)},
      {"sync period with gc:rsp",
       R"({"capabilities":["basic","gc:rsp"],"resource_sync_period":600})", RESOURCE_SYNC_PERIOD,
       Value::OfUint(600)},
      {"sync period 0 with gc:rsp", R"({"capabilities":["gc:rsp"],"resource_sync_period":0})",
       RESOURCE_SYNC_PERIOD, Value::OfUint(0)},
      {"gc:rsp without the member", R"({"capabilities":["gc:rsp"]})", RESOURCE_SYNC_PERIOD,
       Value::OfUint(86400)},
      {"missing lockout threshold", R"({"capabilities":null})", LOCKOUT_THRESHOLD,
       Value::OfUint(0)},
      {"missing watchdog timeout", R"({})", WATCHDOG_TIMEOUT, Value::OfUint(0)},
      {"missing reboot threshold", R"({})", REBOOT_THRESHOLD, Value::OfUint(0)},
      {"stored soft lockout", R"({"Soft_Lockout_Period":90})", SOFT_LOCKOUT_PERIOD,
       Value::OfUint(90)},
      {"url without pr", R"({"capabilities":["basic"],"problem_report_server_url":"x"})",
       PROBLEM_REPORT_SERVER_URL, Value::OfText(url)},
      {"url with pr", R"({"capabilities":["pr"],"problem_report_server_url":""})",
       PROBLEM_REPORT_SERVER_URL, Value::OfText("")},
      {"collect with pr", R"({"capabilities":["pr"],"collect_problem_report_on_node_crash":false})",
       COLLECT_PROBLEM_REPORT_ON_NODE_CRASH, Value::OfBool(false)},
      {"collect without pr", R"({"collect_problem_report_on_node_crash":false})",
       COLLECT_PROBLEM_REPORT_ON_NODE_CRASH, Value::OfBool(true)},
      {"pr without the size limit", R"({"capabilities":["pr"]})",
       PROBLEM_REPORT_LOCAL_STORE_SIZE_LIMIT, Value::OfUint(2048)},
      {"size limit with pr", R"({"capabilities":["pr"],"problem_report_local_store_size_limit":0})",
       PROBLEM_REPORT_LOCAL_STORE_SIZE_LIMIT, Value::OfUint(0)},
      {"crashes per hour without capabilities", R"({"node_crash_per_hour_threshold":0})",
       NODE_CRASH_PER_HOUR_THRESHOLD, Value::OfUint(0)},
      {"missing crashes per hour", R"({})", NODE_CRASH_PER_HOUR_THRESHOLD, Value::OfUint(3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Read(c.json).Get(c.param), c.want) << c.name;
  }
  // The generation comes from the caller's argument, not from the JSON text.
  EXPECT_EQ(Read("{}", 42).Generation(), 42u);
}

TEST(StoredConfig, GatedMembersAreWrittenWhenPresent) {
  proto::GlobalConfig rec;
  rec.Capabilities = proto::NewCapabilitiesFromString("basic,gc:rsp");
  // An explicit 0 must appear in the text, whereas the lockout threshold, never set here, must be
  // left out.
  rec.ResourceSyncPeriod = 0;
  rec.NodeCrashPerHourThreshold = 3;
  rec.WatchdogTimeout = 20;
  EXPECT_EQ(kvclient::EncodeJSON(rec).value(),
            "{\"capabilities\":[\"basic\",\"gc:rsp\"],\"watchdog_timeout\":20,"
            "\"resource_sync_period\":0,\"node_crash_per_hour_threshold\":3}\n");
  // This null form is the one the "missing lockout threshold" row above reads back.
  EXPECT_EQ(kvclient::EncodeJSON(proto::GlobalConfig{}).value(), "{\"capabilities\":null}\n");
}

TEST(StoredConfig, GenerationAloneIsNoChange) {
  const Config a = Read("{}", 1);
  const Config b = Read("{}", 2);
  EXPECT_FALSE(a == b);
  // Equality counts the generation but getDiff does not, so rewriting a record with the same
  // values reports no changed parameters.
  EXPECT_TRUE(getDiff(&a, b).empty());
  Config applied = b;
  ASSERT_FALSE(applied.Apply({{"LOCKOUT_THRESHOLD", "1"}}));
  // Apply has to keep the generation, since Store derives its guard from it.
  EXPECT_EQ(applied.Generation(), 2u);
}

}  // namespace
}  // namespace korvel::globalconf
