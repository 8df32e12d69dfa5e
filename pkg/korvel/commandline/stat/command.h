// The `stat` command without its place in the command tree: its texts, the check of its
// output flags (made before connecting) and its one step, which the tree hands to the command
// runner together with the store flags. Flags: the output group (--json/-j, hidden --xml/-X)
// and the store group; arguments are accepted and ignored.
// Do runs on the runner's task; it only reads the store and writes to `out`.
#pragma once

#include <ostream>
#include <string_view>

#include "pkg/base/context.h"
#include "pkg/keyvalue/interface.h"
#include "pkg/korvel/commandline/step_result.h"

namespace korvel::stat {

inline constexpr std::string_view kUsage = "stat";
inline constexpr std::string_view kShortHelp = "Show cluster statistics";
inline constexpr std::string_view kLongHelp =
    "Show cluster statistics.\n"
    "\n"
    "Node marked with an asterisk ('*') is the local node.\n"
    "Node marked with 'M' runs the master instance of korvel-monitor.\n"
    "Node that has roles marked with '!' is ignored as a destination for resource relocation.\n"
    "\n"
    "The node status field can have one of the following values:\n"
    "\n"
    "    Active: The belvarin filesystem is mounted on the node and the mount point is healthy.\n"
    "    Inactive: The belvarin filesystem is not mounted on the node.\n"
    "    Pending: The node has crashed and its resources are being relocated to other nodes in "
    "the HA cluster.\n"
    "    Suspended: The node membership in the HA cluster has been suspended.\n"
    "\n"
    "Resources marked with 'B' are broken.\n"
    "Resources marked with 'T' are in transit from a failed node to another node in the HA "
    "cluster.";

// The values of the output group.
struct Options {
  bool JSON = false;
  bool XML = false;
};

// 4 "only a single output format may be selected" when both forms are asked for.
commandline::StepResult Validate(const Options& o);

// The command's step: loads the state (a store error that needs a new client is passed on for
// a restart, any other failure gives 2), requires the local node to be registered (5),
// assembles the view (any failure 2, never a restart), makes the asked form (failure 1) and
// writes it with a line feed to out (a failed write gives 1). Once ctx has ended, a failed
// read gives the cancellation itself, which the runner turns into 15 "interrupted".
commandline::StepResult Do(const base::Context& ctx, keyvalue::Interface& client, const Options& o,
                           std::ostream& out);

}  // namespace korvel::stat
