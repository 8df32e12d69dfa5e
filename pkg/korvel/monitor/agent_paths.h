// The node agent's absolute paths, gathered in one place. The report stores' paths are
// options of the agent loop; the cluster-wide scripts directory is fixed by the
// installation.
#pragma once

#include <string_view>

namespace korvel::monitor {

// The notification scripts that every node runs for a cluster-wide event.
inline constexpr std::string_view kClusterWideScriptsDir = "/usr/share/korvel/cluster-wide";

}  // namespace korvel::monitor
