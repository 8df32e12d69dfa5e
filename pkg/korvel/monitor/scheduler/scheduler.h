// The placement scheduler: asks the site's "schedule" hook script where each resource of a
// set should run next. The resources and the candidate nodes (copies made by the caller) go
// into two temporary list files named by NODE_LIST_FILE and RESOURCE_LIST_FILE; the script
// answers on its standard output, one instruction per line:
//   <word> <node id> <name>     relocate the resource to that node (the word is not read)
//   broken no|yes <name>        put the resource into the broken part
// empty lines are ignored; anything else is invalid output, which stops the script and fails
// the call. Only the run that decided the runner's result counts (a numbered variant that
// failed after printing placements adds nothing), a resource is placed at most once (its
// first line holds) and names outside the resource set are skipped. Target node ids are
// returned as written: the caller decides what it can carry out.
//
// A legacyScheduler is made per call around the master loop's runner and keeps nothing
// between calls. ScheduleResources blocks on the calling task while the script runs; the
// output is read on the runner's reading task, and the results only after RunAll returned.
// Never call it under the master state's lock.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/stream.h"
#include "pkg/korvel/globalstate/resource.h"
#include "pkg/korvel/proto/annotations.h"
#include "pkg/logging/logger.h"
#include "pkg/scripting/interface.h"

namespace korvel::scheduler {

// Resource name -> resource; the records are copies owned by the caller or the decision.
using Resources = globalstate::ResourceMap;

// One candidate node: its address and a copy of its annotations.
struct Node {
  std::string Address;
  proto::Annotations Annotations;
};

// Node id -> candidate.
using Nodes = std::map<std::string, Node>;

struct Decision {
  std::map<std::string, Resources> Relocation;  // target node id -> resources
  Resources Broken;

  void AddRelocationItem(const std::string& target, const std::string& name,
                         globalstate::Resource r);
  void AddBrokenItem(const std::string& name, globalstate::Resource r);
  bool operator==(const Decision&) const = default;
};

// The mark a resource that the script put into the broken part carries.
inline constexpr std::string_view kBrokenByScheduler = "scheduler moves resource to broken";

// The longest line of script output, its line feed included.
inline constexpr size_t kMaxOutputLine = 65536;

// What the script's output placed: target node id -> names in output order, and the names
// put into the broken part.
struct ScriptResult {
  std::map<std::string, std::vector<std::string>> relocations;
  std::vector<std::string> broken;
};

// One run's output read by the grammar above: its placements, and the first invalid line or
// read failure, where reading stopped.
struct ParsedOutput {
  ScriptResult result;
  base::Error failure;
};
ParsedOutput parseScheduleOutput(base::Reader& r, const logging::Entry& log);

class legacyScheduler {
 public:
  // tempDir: where the list files go; empty means the system's temporary directory
  // ($TMPDIR, else "/tmp"). clock stamps the broken marks.
  legacyScheduler(scripting::Interface& scripts, base::Clock& clock, std::string tempDir = "");

  // No decision and no error for an empty resource set (nothing written or run). Errors:
  // creating or writing the list files, or the runner's (a failing, missing or stopped
  // script). Both list files are gone when the call returns.
  base::Result<std::optional<Decision>> ScheduleResources(const base::Context& ctx,
                                                          const Resources& resources,
                                                          const Nodes& nodes);

  // Runs "schedule" under a child context that ends when this returns; an invalid line or
  // a failed read ends it early, which kills the script and fails the call.
  base::Result<ScriptResult> runScript(const base::Context& ctx, const std::string& nodeList,
                                       const std::string& resourceList);

 private:
  scripting::Interface& scripts_;
  base::Clock& clock_;
  const std::string tempDir_;
};

// The system's temporary directory: $TMPDIR when set and not empty, else "/tmp".
std::string TempDir();

// True when the resource can be written to the resource list: three lines per resource, so
// a line feed or carriage return in its name or path would shift every later resource.
bool Listable(std::string_view name, const globalstate::Resource& r);

// Writes the two list files, new in dir with mode 0600: (node-list path, resource-list
// path). Candidates whose roles are disabled are not written; neither are those whose
// address or id holds white space or whose roles hold a line break (with a warning), since
// the script reads the line as three space-separated fields. On a failure nothing is left.
base::Result<std::pair<std::string, std::string>> prepareScheduleScriptInput(
    const Resources& resources, const Nodes& nodes, const std::string& dir);

// Removes both files, ignoring errors.
void cleanupScheduleScriptInput(const std::string& nodeList, const std::string& resourceList);

}  // namespace korvel::scheduler
