/*
 * Checks the metrics through the text a scrape would return, so names, help texts, labels and
 * values are tested together. Each test drives a Metrics object over a registry of its own, then
 * compares sorted lines of the serialized output. The last tests cover a second registration,
 * which must abort, and setters racing with removals and scrapes.
 */
#include "pkg/instrumentation/metrics.h"

#include <gtest/gtest.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "pkg/base/text.h"

namespace korvel::instrumentation {
namespace {

using Lines = std::vector<std::string>;

class MetricsTest : public ::testing::Test {
 protected:
  // Declared before m_, which is built from it. A new registry per test keeps the names from
  // clashing and starts the counters at zero.
  std::shared_ptr<prometheus::Registry> reg_ =
      std::make_shared<prometheus::Registry>(prometheus::Registry::InsertBehavior::Throw);
  Metrics m_{reg_};

  std::string Exposition() const { return prometheus::TextSerializer().Serialize(reg_->Collect()); }
  // The exposition's lines, sorted (series of one family come in no fixed order).
  Lines AllLines() const {
    Lines out;
    for (auto& l : base::Split(Exposition(), "\n")) {
      // The text ends with a newline, so splitting it leaves an empty last piece, which is dropped
      // here.
      if (!l.empty()) out.push_back(l);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // The sorted sample lines of one metric.
  Lines Samples(const std::string& name) const {
    Lines out;
    for (auto& l : AllLines()) {
      // A sample's name is followed by a brace, or by a space if it has no labels, as with
      // korvel_is_master. Matching that character keeps out longer names with the same beginning.
      if (base::HasPrefix(l, name + "{") || base::HasPrefix(l, name + " ")) out.push_back(l);
    }
    return out;
  }
};

TEST_F(MetricsTest, NamesHelpTextsKindsAndLabels) {
  // Only is_master has a series from the start. A family without series is left out entirely, its
  // help and type lines included, so the other families show up only after their first use.
  EXPECT_EQ(Exposition(),
            "# HELP korvel_is_master Set to 1 when running in master node, 0 - otherwise.\n"
            "# TYPE korvel_is_master gauge\n"
            "korvel_is_master 0\n");
  m_.SetNodeMaster();
  m_.SetNodeOnline("00000000000000a1", "host1");
  m_.SetLockoutStatus("hard");
  m_.IncScriptExecution("/usr/share/korvel/fence", nullptr);
  m_.IncKVRequests("put", base::New("timeout"));
  m_.IncHeartbeatExpirations("00000000000000a1", "");
  m_.SetRegisteredResources({{"nfs", 2}});
  m_.SetNodeCrashThresholdStatus("00000000000000a1", "host1", 1);
  // In sorted order: the lines that begin with a hash sign come before the samples, and HELP
  // before TYPE. Within a sample the labels are in alphabetical order, so err comes before req and
  // type.
  Lines want = {
      "# HELP korvel_heartbeat_expirations_total Total amount of heartbeat keys expiration "
      "events, seen on the current node.",
      "# HELP korvel_is_master Set to 1 when running in master node, 0 - otherwise.",
      "# HELP korvel_kvstore_requests_total Total amount of kvstore requests.",
      "# HELP korvel_lockout_status Current HA cluster lockout status is set to 1, other "
      "possible statuses are set to 0.",
      "# HELP korvel_node_crash_threshold Set to 1 if NODE_CRASH_PER_HOUR_THRESHOLD is reached "
      "for the node, 0 - otherwise.",
      "# HELP korvel_node_online Set to 1 if the node is online (i.e. storage is mounted), 0 - "
      "otherwise.",
      "# HELP korvel_registered_resources The amount of resources, registered in the HA cluster.",
      "# HELP korvel_script_executions_total Total amount of script executions.",
      "# TYPE korvel_heartbeat_expirations_total counter",
      "# TYPE korvel_is_master gauge",
      "# TYPE korvel_kvstore_requests_total counter",
      "# TYPE korvel_lockout_status gauge",
      "# TYPE korvel_node_crash_threshold gauge",
      "# TYPE korvel_node_online gauge",
      "# TYPE korvel_registered_resources gauge",
      "# TYPE korvel_script_executions_total counter",
      "korvel_heartbeat_expirations_total{client_node=\"00000000000000a1\",hostname=\"\"} 1",
      "korvel_is_master 1",
      "korvel_kvstore_requests_total{err=\"timeout\",req=\"put\"} 1",
      "korvel_lockout_status{status=\"hard\"} 1",
      "korvel_lockout_status{status=\"none\"} 0",
      "korvel_lockout_status{status=\"soft\"} 0",
      "korvel_node_crash_threshold{client_node=\"00000000000000a1\",hostname=\"host1\"} 1",
      "korvel_node_online{client_node=\"00000000000000a1\",hostname=\"host1\"} 1",
      "korvel_registered_resources{type=\"nfs\"} 2",
      "korvel_script_executions_total{err=\"ok\",type=\"/usr/share/korvel/fence\"} 1",
  };
  EXPECT_EQ(AllLines(), want);
}

// The cases run on the same object, so each also checks that the status before it was cleared:
// "none" after "soft" must bring soft back to 0. A status outside the known three leaves all of
// them at 0.
TEST_F(MetricsTest, LockoutStatusMatchesByteForByte) {
  struct Case {
    std::string arg;
    std::string none, soft, hard;
  } cases[] = {
      {"soft", "0", "1", "0"},
      {"none", "1", "0", "0"},
      {"SOFT", "0", "0", "0"},
      {"", "0", "0", "0"},
  };
  for (const auto& c : cases) {
    m_.SetLockoutStatus(c.arg);
    EXPECT_EQ(Samples("korvel_lockout_status"),
              (Lines{"korvel_lockout_status{status=\"hard\"} " + c.hard,
                     "korvel_lockout_status{status=\"none\"} " + c.none,
                     "korvel_lockout_status{status=\"soft\"} " + c.soft}))
        << c.arg;
  }
}

// The two successful gets share one series, which reaches 2, while each error text starts its own
// at 1.
TEST_F(MetricsTest, RequestCountersKeepOneSeriesPerErrorText) {
  m_.IncKVRequests("get", nullptr);
  m_.IncKVRequests("get", nullptr);
  m_.IncKVRequests("get", base::New("a"));
  m_.IncKVRequests("get", base::New("b"));
  EXPECT_EQ(Samples("korvel_kvstore_requests_total"),
            (Lines{"korvel_kvstore_requests_total{err=\"a\",req=\"get\"} 1",
                   "korvel_kvstore_requests_total{err=\"b\",req=\"get\"} 1",
                   "korvel_kvstore_requests_total{err=\"ok\",req=\"get\"} 2"}));
}

// The steps build on each other: after the second only nfs is exposed, and the third must drop it
// while adding two other types. The count 4294967296 is 2 to the power of 32, so it would be lost
// if cut to 32 bits.
TEST_F(MetricsTest, RegisteredResourcesReplacePreviousSeries) {
  struct Step {
    std::map<std::string, uint64_t> counts;
    Lines want;
  } steps[] = {
      {{}, {}},
      {{{"NFS", 3}}, {"korvel_registered_resources{type=\"nfs\"} 3"}},
      {{{"smb", 1}, {"Iscsi", 4294967296u}},
       {"korvel_registered_resources{type=\"iscsi\"} 4294967296",
        "korvel_registered_resources{type=\"smb\"} 1"}},
      {{}, {}},
  };
  for (const auto& s : steps) {
    m_.SetRegisteredResources(s.counts);
    EXPECT_EQ(Samples("korvel_registered_resources"), s.want);
  }
}

TEST_F(MetricsTest, ResetMasterMetricsRemovesOnlyMasterSeries) {
  m_.SetNodeMaster();
  m_.SetLockoutStatus("soft");
  m_.SetRegisteredResources({{"nfs", 3}});
  m_.SetNodeOnline("a", "h");
  m_.SetNodeCrashThresholdStatus("a", "h", 1);
  m_.IncScriptExecution("/s", nullptr);
  m_.IncKVRequests("get", nullptr);
  m_.IncHeartbeatExpirations("a", "h");
  // The expected text is derived from this snapshot, so every line that the reset should leave
  // alone is checked without being listed.
  Lines before = AllLines();

  m_.ResetMasterMetrics();
  Lines want;
  for (const auto& l : before) {
    if (l.find("lockout_status") != std::string::npos ||
        l.find("registered_resources") != std::string::npos) {
      continue;  // their families vanish, help and type lines included
    }
    // This gauge keeps its series and only changes its value from 1 to 0.
    want.push_back(l == "korvel_is_master 1" ? "korvel_is_master 0" : l);
  }
  EXPECT_EQ(AllLines(), want);
  // Master series come back on the next setting.
  m_.SetRegisteredResources({{"nfs", 1}});
  EXPECT_EQ(Samples("korvel_registered_resources"),
            Lines{"korvel_registered_resources{type=\"nfs\"} 1"});
}

TEST_F(MetricsTest, ResetNodeCrashThresholdRemovesThatNodeOnly) {
  m_.SetNodeCrashThresholdStatus("a", "ha", 1);
  // The value 0 is still an exposed series, which sets it apart from a removed one.
  m_.SetNodeCrashThresholdStatus("b", "hb", 0);
  m_.ResetNodeCrashThresholdStatus("a", "ha");
  m_.ResetNodeCrashThresholdStatus("c", "hc");  // never set: nothing happens
  EXPECT_EQ(Samples("korvel_node_crash_threshold"),
            Lines{"korvel_node_crash_threshold{client_node=\"b\",hostname=\"hb\"} 0"});
}

TEST_F(MetricsTest, LabelValuesAreValidUTF8) {
  // The byte ff is never valid in UTF-8. The byte c3 would begin a two-byte character, but a space
  // follows, so c3 alone is replaced and the space stays. Each becomes the replacement character,
  // bytes ef bf bd. The quote is escaped by the serializer.
  m_.IncScriptExecution("/x/\xff\"q", base::New("bad \xc3 byte"));
  EXPECT_EQ(Samples("korvel_script_executions_total"),
            Lines{"korvel_script_executions_total{err=\"bad \xef\xbf\xbd byte\","
                  "type=\"/x/\xef\xbf\xbd\\\"q\"} 1"});
}

TEST(MetricsDeathTest, SecondRegistrationAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto reg = std::make_shared<prometheus::Registry>(prometheus::Registry::InsertBehavior::Throw);
  Metrics first(reg);
  // The message names is_master because the constructor registers it first; changing that order
  // changes the text expected here.
  EXPECT_DEATH(Metrics second(reg), "cannot register metric korvel_is_master");
}

// Setters and removals of the same series from many tasks while scrapes run: a removed
// series must never be touched again.
TEST_F(MetricsTest, ConcurrentSettersRemovalsAndScrapes) {
  std::vector<std::jthread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([this, i] {
      for (int n = 0; n < 300; ++n) {
        // All four tasks fight over the nfs series, while the second type belongs to one task
        // each, so every call also removes what the others have just set.
        m_.SetRegisteredResources(
            {{"nfs", static_cast<uint64_t>(n)}, {"t" + std::to_string(i), 1}});
        m_.SetLockoutStatus(n % 2 ? "soft" : "hard");
        m_.SetNodeCrashThresholdStatus("a", "h", 1);
        // Another task may have removed the series already, in which case this does nothing.
        m_.ResetNodeCrashThresholdStatus("a", "h");
        m_.ResetMasterMetrics();
        m_.IncScriptExecution("/s", nullptr);
        (void)reg_->Collect();
      }
    });
  }
  // Joins all tasks, so the checks below see the final state.
  ts.clear();
  // Four tasks with 300 rounds each give 1200; the resets must not touch this counter.
  EXPECT_EQ(Samples("korvel_script_executions_total"),
            Lines{"korvel_script_executions_total{err=\"ok\",type=\"/s\"} 1200"});
  // In each task a ResetMasterMetrics follows every SetRegisteredResources, so the last reset of
  // all comes after the last setting and leaves nothing.
  EXPECT_TRUE(Samples("korvel_registered_resources").empty());
}

}  // namespace
}  // namespace korvel::instrumentation
