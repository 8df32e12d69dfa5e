// problemReport: one problem-report request of an inbox message, carried out on this node.
// Do collects one archive into the problem-report store (which uploads it when it is
// finalised): the request's fixed files, the standard output of each action, the log files
// its groups select and its annotations as ".report/metadata.json", in that order. When the
// request asks for core dumps, the "postcrash" scripts' files (and, with ctlCore, the
// "coredump" scripts' files first) become archives of the coredump store, which is never
// uploaded. On the reboot path the agent runs coredump before the node goes down and Do
// after the reboot. Whatever cannot be collected is logged and skipped; Do returns the
// errors of finalisation and of the handlers, joined.
//
// Threads: one task at a time uses a problemReport (setCoredump before Do). Several reports
// may run at once over the same stores: the coredump store's handler lock keeps their
// handlers apart.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/korvel/monitor/request.h"
#include "pkg/korvel/proto/problem_report.h"
#include "pkg/logging/logger.h"
#include "pkg/problemreport/file.h"
#include "pkg/problemreport/local_store.h"
#include "pkg/problemreport/policy.h"
#include "pkg/scripting/interface.h"

namespace korvel::monitor {

// An action's output beyond this is read and dropped.
inline constexpr size_t kActionOutputLimit = 134217728;  // 128 MiB

struct prGroup {
  std::string pattern;
  std::unique_ptr<problemreport::Policy> policy;
};

struct prAction {
  std::string outputName;
  std::string content;
};

class problemReport : public request, public coredumpStep {
 public:
  base::Error Do() override;
  // With the request's coredump flag: the "coredump" handler; otherwise nothing.
  base::Error coredump() override;
  // On: Do runs the "coredump" handler too (for a report asked for without a reboot).
  void setCoredump(bool on) { ctlCore_ = on; }

  // Where the action files and the handlers' working directories are made.
  void setTempDirForTest(std::string dir) { tempDir_ = std::move(dir); }

 private:
  friend base::Result<std::unique_ptr<problemReport>> newProblemReport(
      const base::Context&, scripting::Interface&, std::shared_ptr<problemreport::LocalStore>,
      std::shared_ptr<problemreport::LocalStore>, std::string, proto::ProblemReportRequest);
  problemReport(const base::Context& ctx, scripting::Interface& scripts,
                std::shared_ptr<problemreport::LocalStore> pr_store,
                std::shared_ptr<problemreport::LocalStore> cr_store, std::string cluster,
                proto::ProblemReportRequest req);

  base::Error addFile(problemreport::Report& report, problemreport::File& member);
  problemreport::File collectMetadata();
  std::optional<problemreport::File> execute(const std::string& output_name,
                                             const std::string& content);
  base::Error runAction(const std::string& path, std::string& output);
  base::Error scriptHandler(const std::string& kind, const std::string& prefix,
                            const std::string& script);
  base::Error archiveWorkDir(const std::string& kind, const std::string& dir,
                             problemreport::Report& report);
  base::Error postCrash();

  const base::Context ctx_;  // the agent loop's: scripts and actions run under it
  logging::Entry log_;
  scripting::Interface& scripts_;
  const std::shared_ptr<problemreport::LocalStore> prStore_;
  const std::shared_ptr<problemreport::LocalStore> crStore_;
  bool ctlCore_ = false;
  const std::string cluster_;
  const proto::ProblemReportRequest request_;
  const std::vector<std::string> files_;
  std::vector<prGroup> groups_;
  std::vector<prAction> actions_;
  std::string tempDir_;
};

// Checks every action ("action output name is empty", "action content is empty", a name
// with a ".." component), then every group (the errors of ToPolicy).
base::Result<std::unique_ptr<problemReport>> newProblemReport(
    const base::Context& ctx, scripting::Interface& scripts,
    std::shared_ptr<problemreport::LocalStore> pr_store,
    std::shared_ptr<problemreport::LocalStore> cr_store, std::string cluster,
    proto::ProblemReportRequest req);

}  // namespace korvel::monitor
