// prepareRebootRequest: the orders for a crashed node's agent and the master's own
// problem-report request.
#include <fmt/format.h>

#include "pkg/korvel/globalconf/param.h"
#include "pkg/korvel/kvclient/mailbox/mailbox.h"
#include "pkg/korvel/monitor/master_messages.h"
#include "pkg/korvel/proto/inbox_message.h"
#include "pkg/korvel/proto/pr/file_group.h"
#include "pkg/problemreport/signature/signature.h"

namespace korvel::monitor {
namespace {

constexpr std::string_view kReportFormatVersion = "v1";
constexpr base::Duration kLogWindow = std::chrono::seconds(600);
constexpr uint64_t kLatestLogFiles = 2;

// The cluster name as one shell word: an ordinary name as it is, any other single-quoted,
// so that neither a blank nor shell syntax in the configured name reaches the shell.
std::string ShellWord(const std::string& s) {
  bool plain =
      s.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-") ==
      std::string::npos;
  if (plain) return s;
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quoted part is closed, an escaped
      // quote added and a new part opened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

proto::PRAction Action(std::string name, const std::string& command) {
  // The content is a complete script, so the first line names the shell that runs it.
  std::string content = "#!/bin/bash\n" + command;
  return proto::PRAction{std::move(name), proto::Bytes(content.begin(), content.end())};
}

std::vector<proto::PRAction> Actions(const std::string& cluster) {
  // The arguments are fixed texts from the list below and go in as they are; the configured
  // cluster name is the one part that needs quoting.
  auto belvarin = [&](std::string_view args) {
    return fmt::format("/usr/bin/belvarin --cluster {} {}", ShellWord(cluster), args);
  };
  return {Action(".report/korvel-kvtool-get-ha-keys.json",
                 "/usr/sbin/korvel kvtool get --decode --json --prefix /ha/"),
          Action(".report/belvarin-stat.xml", belvarin("stat --xml")),
          Action(".report/belvarin-get-event.xml", belvarin("get-event --both-time --xml")),
          Action(".report/belvarin-get-config", belvarin("get-config"))};
}

struct announced {
  proto::Capabilities caps;  // no fallback: nothing for an unknown node
  std::string address;
};

}  // namespace

// Returns at most two items, the crashed node's first and the master's second, or none when there
// is neither a reboot nor a report to ask for. If an item cannot be appended, the error is
// returned and the items built so far are dropped.
base::Result<InboxItems> MasterLoop::prepareRebootRequest(std::string_view crashedId, bool reboot,
                                                          base::Time eventTime) const {
  const std::string masterId = client_->GetNodeId();
  const std::string cluster = client_->Config().ClusterId();
  announced crashed, master;
  // For a node the state does not know, the defaults stay: without capabilities it is asked for no
  // report, but a reboot order still goes out, with an empty NODE_ADDRESS.
  s_.ReadNode(crashedId, [&](const globalstate::Node& n) {
    crashed = {n.Annotations.GetCapabilities(), n.Address};
  });
  s_.ReadNode(masterId, [&](const globalstate::Node& n) {
    master = {n.Annotations.GetCapabilities(), n.Address};
  });
  const proto::ExecuteRequest rebootOrder{
      "reboot", {"CLUSTER_NAME=" + cluster, "NODE_ADDRESS=" + crashed.address}};

  const bool collect = configMon_.Value(globalconf::COLLECT_PROBLEM_REPORT_ON_NODE_CRASH).Bool();
  const bool own = crashedId == masterId;
  const bool crashedReport = crashed.caps.Contain(proto::kCapPr) && collect;
  // When the master itself is the crashed node, its parts go into the crashed node's report
  // instead, so that one node does not get two requests for the same event.
  const bool masterReport = !own && master.caps.Contain(proto::kCapPr) && collect;

  const std::map<std::string, proto::AnyJSON> annotations = {
      {"format_version", std::string(kReportFormatVersion)},
      {"event_timestamp", eventTime.Local().RFC3339Nano()},
      {"total_reports", static_cast<int>(crashedReport) + static_cast<int>(masterReport)},
      {"crashed_node_id", std::string(crashedId)}};
  const std::vector<std::string> files = {"/etc/korvel/korvel.json", "/etc/belvarin-release"};
  const proto::FileGroup mountWindow =
      pr::ToExactContentGroup(signature::BelvarinMount(cluster), eventTime, kLogWindow);
  const proto::FileGroup mdsWindow =
      pr::ToExactContentGroup(signature::BelvarinMDS(cluster), eventTime, kLogWindow);
  const std::vector<proto::FileGroup> logs = {
      pr::ToLatestFilenameGroup(signature::VarLogMessages(), kLatestLogFiles),
      pr::ToLatestFilenameGroup(signature::KorvelCLI(), kLatestLogFiles),
      pr::ToLatestFilenameGroup(signature::KorvelMonitor(), kLatestLogFiles)};
  // Puts the time window first and the three log groups after it. The crashed node is asked for a
  // core dump, the master for the command output.
  auto report = [&](const proto::FileGroup& window, bool withActions, bool coredump) {
    proto::ProblemReportRequest r{.Annotations = annotations, .Files = files};
    r.Groups.push_back(window);
    r.Groups.insert(r.Groups.end(), logs.begin(), logs.end());
    if (withActions) r.Actions = Actions(cluster);
    r.Coredump = coredump;
    return r;
  };

  InboxItems items;
  if (crashedReport || reboot) {
    std::optional<proto::ProblemReportRequest> r;
    if (crashedReport) {
      // With own set, this single report also takes on the master's share: the actions here and
      // the MDS window as the last group.
      r = report(mountWindow, own, true);
      if (own) r->Groups.push_back(mdsWindow);
    }
    // Chosen by the same two conditions as the data member filled in below, so the type and the
    // payload agree. Without a report the outer condition implies a reboot, which leaves the plain
    // execute request.
    std::string_view type = !r       ? proto::kExecuteRequest
                            : reboot ? proto::kRebootRequest
                                     : proto::kProblemReportRequest;
    base::Error err = AppendInboxMessage(
        items, StampCapabilities(crashed.caps), type, crashedId, [&](proto::InboxData& d) {
          if (!r) {
            d.ExecuteRequest = rebootOrder;
          } else if (reboot) {
            // The report travels inside the reboot request, so the agent gets both in one message
            // rather than two separate ones.
            d.RebootRequest = proto::RebootRequest{rebootOrder, std::move(r)};
          } else {
            d.ProblemReportRequest = std::move(r);
          }
        });
    if (err) return base::Unexpected(err);
  }
  if (masterReport) {
    base::Error err = AppendInboxMessage(
        items, StampCapabilities(master.caps), proto::kProblemReportRequest, masterId,
        [&](proto::InboxData& d) { d.ProblemReportRequest = report(mdsWindow, true, false); });
    if (err) return base::Unexpected(err);
  }
  return items;
}

}  // namespace korvel::monitor
