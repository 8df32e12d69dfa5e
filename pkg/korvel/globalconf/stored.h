// Reading the stored cluster-wide configuration into its runtime form.
// Pure; callable from any thread.
#pragma once

#include <cstdint>

#include "pkg/korvel/globalconf/config.h"
#include "pkg/korvel/proto/global_config.h"

namespace korvel::globalconf {

// The runtime values of a stored record read at the given item generation: the four
// thresholds and periods as stored (0 when missing), resource_sync_period only with
// "gc:rsp", the problem-report members only with "pr", node_crash_per_hour_threshold
// whenever present; the defaults otherwise.
Config convertStoredToRuntime(const proto::GlobalConfig& stored, uint64_t generation);

}  // namespace korvel::globalconf
