/*
 * Checks which inbox items prepareRebootRequest builds for a crashed node, who receives them and
 * what they contain. A fixture seeds the master m1 and usually a second node x1; the items are
 * then decoded and compared, in the table as one line of text per item. The other tests cover
 * nodes without known capabilities or address, and the exact report content under several cluster
 * names and time zones. The last one changes the TZ variable of the whole process and puts it back
 * at its end.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "pkg/base/text.h"
#include "pkg/korvel/kvclient/zlib_stream.h"
#include "pkg/korvel/monitor/master_messages.h"
#include "pkg/korvel/monitor/master_messages_test_util.h"

namespace korvel::monitor {
namespace {

using testing::Decoded;
using testing::MasterFixture;

// The half second shows that the report's timestamp keeps fractions: it ends in "30.5".
const base::Time kEvent = base::Time::Date(2024, 3, 5, 10, 20, 30, 500000000);

// Empty caps leave the annotation out altogether, which is how a node that announced nothing
// looks.
globalstate::Node WithCaps(std::string caps, std::string address = "") {
  proto::Annotations a;
  if (!caps.empty()) a["node-capabilities"] = caps;
  return globalstate::NewNodeBuilder().Annotations(a).Address(address).Build();
}

// A short label per group, from its glob pattern.
std::string Label(const proto::FileGroup& g) {
  // The order matters: the daemon's pattern contains "korvel" as well, so the longer name has to
  // be tested first or both would read "tool".
  if (g.GlobPattern.find("korvel-monitor") != std::string::npos) return "daemon";
  if (g.GlobPattern.find("korvel") != std::string::npos) return "tool";
  if (g.GlobPattern.find("messages") != std::string::npos) return "sys";
  if (g.Policy && g.Policy->ExactContent && g.GlobPattern.find("mds") != std::string::npos) {
    return "mds";
  }
  return "mount";
}

// One item as "<recipient> <type> [caps] {groups} actions=N coredump total=N".
std::string Describe(const keyvalue::KeyValue& item) {
  Decoded d = Decoded::Of(item);
  std::string out = d.node + " " + d.msg.Type + " [" + d.msg.Capabilities.ToString() + "]";
  // A report sits either inside a reboot request or directly in the message. An execute request
  // has none, and its line ends after the capabilities.
  const proto::ProblemReportRequest* r = nullptr;
  if (d.msg.Data.RebootRequest)
    r = d.msg.Data.RebootRequest->ProblemReport ? &*d.msg.Data.RebootRequest->ProblemReport
                                                : nullptr;
  if (d.msg.Data.ProblemReportRequest) r = &*d.msg.Data.ProblemReportRequest;
  if (r == nullptr) return out;
  out += " {";
  // The loop runs by reference, so comparing addresses finds the last group, which gets no comma.
  for (const auto& g : r->Groups) out += Label(g) + (&g == &r->Groups.back() ? "" : ",");
  out += fmt::format("}} actions={}{} total={}", r->Actions.size(), r->Coredump ? " coredump" : "",
                     r->Annotations.at("total_reports").dump());
  return out;
}

// The flags decide step by step. With collection on, a reboot and both nodes able to report, x1
// gets the reboot with its report inside and m1 a separate request, total 2. If x1 lacks "pr", its
// item shrinks to a plain execute request and the total drops to 1. If m1 itself crashed, one item
// holds both shares, with "mds" as the last group.
TEST(CrashedNodeOrders, Table) {
  struct Case {
    // With own set, crashedPr has no effect: the crashed node is then m1, whose capabilities
    // follow masterPr.
    bool collect, reboot, crashedPr, masterPr, own;
    std::vector<std::string> want;
  } cases[] = {
      {false, false, true, true, false, {}},
      {false, true, true, true, false, {"x1 execute_request [basic,pr]"}},
      {true,
       true,
       true,
       true,
       false,
       {"x1 reboot_request [basic,pr] {mount,sys,tool,daemon} actions=0 coredump total=2",
        "m1 problem_report_request [basic,pr] {mds,sys,tool,daemon} actions=4 total=2"}},
      {true,
       false,
       true,
       true,
       false,
       {"x1 problem_report_request [basic,pr] {mount,sys,tool,daemon} actions=0 coredump total=2",
        "m1 problem_report_request [basic,pr] {mds,sys,tool,daemon} actions=4 total=2"}},
      {true,
       true,
       false,
       true,
       false,
       {"x1 execute_request [basic]",
        "m1 problem_report_request [basic,pr] {mds,sys,tool,daemon} actions=4 total=1"}},
      {true,
       false,
       false,
       true,
       false,
       {"m1 problem_report_request [basic,pr] {mds,sys,tool,daemon} actions=4 total=1"}},
      {true,
       true,
       true,
       false,
       false,
       {"x1 reboot_request [basic,pr] {mount,sys,tool,daemon} actions=0 coredump total=1"}},
      {true, false, false, false, false, {}},
      {true,
       true,
       true,
       true,
       true,
       {"m1 reboot_request [basic,pr] {mount,sys,tool,daemon,mds} actions=4 coredump total=1"}},
      {true,
       false,
       true,
       true,
       true,
       {"m1 problem_report_request [basic,pr] {mount,sys,tool,daemon,mds} actions=4 coredump "
        "total=1"}},
      {false, true, true, true, true, {"m1 execute_request [basic,pr]"}},
      {true, true, false, false, true, {"m1 execute_request [basic]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("collect {} reboot {} crashed pr {} master pr {} own {}", c.collect,
                             c.reboot, c.crashedPr, c.masterPr, c.own));
    MasterFixture f;
    f.Collect(c.collect);
    const std::string crashed = c.own ? "m1" : "x1";
    std::map<std::string, globalstate::Node> nodes;
    nodes["m1"] = WithCaps(c.masterPr ? "basic,pr" : "basic");
    // Announced here as "pr,basic" but expected as "[basic,pr]": the order in the annotation must
    // not show in the message.
    if (!c.own) nodes["x1"] = WithCaps(c.crashedPr ? "pr,basic" : "basic");
    f.Seed(nodes);
    auto items = f.loop.prepareRebootRequest(crashed, c.reboot, kEvent);
    ASSERT_TRUE(items.has_value()) << items.error().Text();
    std::vector<std::string> got;
    for (const auto& item : *items) got.push_back(Describe(item));
    // Compares the order too: the crashed node's item comes before the master's.
    EXPECT_EQ(got, c.want);
  }
}

// x1 is known but announced neither capabilities nor an address, while "gone" is not in the state
// at all. Both must give the same order.
TEST(CrashedNodeOrders, UnknownCapabilitiesAndAddresses) {
  MasterFixture f;
  f.Collect(true);
  f.Seed({{"m1", WithCaps("basic,pr")}, {"x1", WithCaps("")}});
  for (std::string crashed : {"x1", "gone"}) {
    auto items = f.loop.prepareRebootRequest(crashed, true, kEvent);
    ASSERT_TRUE(items.has_value());
    // The second item is the master's own report request, which does not depend on what is known
    // about the crashed node.
    ASSERT_EQ(items->size(), 2u);
    Decoded d = Decoded::Of(items->at(0));
    EXPECT_EQ(d.msg.Type, "execute_request");
    EXPECT_EQ(d.msg.Capabilities, proto::Capabilities{});
    EXPECT_EQ(d.msg.Data.ExecuteRequest,
              (proto::ExecuteRequest{"reboot", {"CLUSTER_NAME=c1", "NODE_ADDRESS="}}));
  }
}

TEST(CrashedNodeOrders, ReportContent) {
  const char* oldTz = std::getenv("TZ");
  // Copied because the setenv calls below may invalidate the pointer from getenv; afterwards oldTz
  // just tells whether TZ was set.
  const std::string saved = oldTz ? oldTz : "";
  // The sign in a POSIX TZ value is reversed: "XYZ-2" lies two hours east of UTC, so 10:20:30.5
  // becomes 12:20:30.5+02:00. The last member is the cluster name as it must appear in the
  // scripts.
  struct {
    std::string tz, cluster, timestamp, word;
  } cases[] = {
      {"UTC", "c1", "2024-03-05T10:20:30.5Z", "c1"},
      {"XYZ-2", "my cluster;reboot", "2024-03-05T12:20:30.5+02:00", "'my cluster;reboot'"},
      {"UTC", "it's", "2024-03-05T10:20:30.5Z", "'it'\\''s'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cluster);
    ::setenv("TZ", c.tz.c_str(), 1);
    ::tzset();
    MasterFixture f(c.cluster);
    f.Collect(true);
    f.Seed({{"m1", WithCaps("basic,pr", "10.0.0.100")}, {"x1", WithCaps("basic,pr", "10.0.0.7")}});
    auto items = f.loop.prepareRebootRequest("x1", true, kEvent);
    ASSERT_TRUE(items.has_value());
    ASSERT_EQ(items->size(), 2u);
    const proto::RebootRequest reboot = *Decoded::Of(items->at(0)).msg.Data.RebootRequest;
    // Here the cluster name stays unquoted, as it is passed as a plain value and not as part of a
    // script.
    EXPECT_EQ(
        reboot.Execute,
        (proto::ExecuteRequest{"reboot", {"CLUSTER_NAME=" + c.cluster, "NODE_ADDRESS=10.0.0.7"}}));
    const proto::ProblemReportRequest crashed = *reboot.ProblemReport;
    const proto::ProblemReportRequest master =
        *Decoded::Of(items->at(1)).msg.Data.ProblemReportRequest;
    for (const auto* r : {&crashed, &master}) {
      EXPECT_EQ(r->Annotations.at("format_version"), "v1");
      EXPECT_EQ(r->Annotations.at("event_timestamp"), c.timestamp);
      EXPECT_EQ(r->Annotations.at("total_reports"), 2);
      EXPECT_EQ(r->Annotations.at("crashed_node_id"), "x1");
      EXPECT_EQ(r->Files,
                (std::vector<std::string>{"/etc/korvel/korvel.json", "/etc/belvarin-release"}));
    }
    // Windows of 600 s before the event; the latest two files of each family.
    const proto::ExactContentPolicy window = *crashed.Groups[0].Policy->ExactContent;
    EXPECT_TRUE(window.Timestamp.Equal(kEvent));
    // Counted in nanoseconds: 600 s times 10^9.
    EXPECT_EQ(window.Before.count(), 600000000000);
    EXPECT_EQ(master.Groups[0].Policy->ExactContent->Before.count(), 600000000000);
    // Group 0 is the time window, followed by the system log, the command-line tool's log and the
    // daemon's log.
    const proto::FileGroup& daemon = crashed.Groups[3];
    EXPECT_EQ(daemon.GlobPattern, "/var/log/korvel/korvel-monitor.log*");
    EXPECT_EQ(daemon.PathRegexp, "/korvel-monitor\\.log(?:\\.(\\d+)(?:\\.gz)?)?$");
    // The daemon's rotated files end in a number and are ordered by it, whereas the system log in
    // group 1 is ordered by a date of fixed length.
    EXPECT_EQ(daemon.Policy->LatestFilename,
              (proto::LatestFilenamePolicy{proto::NameComparator{.Number = true}, 2}));
    EXPECT_EQ(crashed.Groups[1].Policy->LatestFilename,
              (proto::LatestFilenamePolicy{proto::NameComparator{.FixedLengthDate = true}, 2}));

    std::vector<std::pair<std::string, std::string>> actions;
    for (const auto& a : master.Actions) {
      actions.emplace_back(a.OutputName, std::string(a.Content.begin(), a.Content.end()));
    }
    // Shared by the three belvarin scripts; the first action runs a different tool and does not
    // name the cluster.
    const std::string cmd = "#!/bin/bash\n/usr/bin/belvarin --cluster " + c.word + " ";
    EXPECT_EQ(actions,
              (std::vector<std::pair<std::string, std::string>>{
                  {".report/korvel-kvtool-get-ha-keys.json",
                   "#!/bin/bash\n/usr/sbin/korvel kvtool get --decode --json --prefix /ha/"},
                  {".report/belvarin-stat.xml", cmd + "stat --xml"},
                  {".report/belvarin-get-event.xml", cmd + "get-event --both-time --xml"},
                  {".report/belvarin-get-config", cmd + "get-config"}}));
    // Action contents travel as base64.
    const std::string json = kvclient::Inflate(items->at(1).Value).value();
    // Searched in the raw JSON, because decoding the message would undo the encoding that is
    // checked here.
    EXPECT_NE(json.find("\"content\":"
                        "\"IyEvYmluL2Jhc2gKL3Vzci9zYmluL2tvcnZlbCBrdnRvb2wgZ2V0IC0tZGVjb2RlIC0tanNv"
                        "biAtLXByZWZpeCAvaGEv\""),
              std::string::npos);
  }
  // An unset TZ and an empty one mean different things to the C library, so a variable that was
  // not set is removed rather than set to "".
  if (oldTz) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace
}  // namespace korvel::monitor
