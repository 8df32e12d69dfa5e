// GlobalConfig: the stored cluster-wide configuration, the value of "/ha/korvel/config".
// The gated members are present exactly when the writer's capabilities hold their
// capability ("gc:rsp" for resource_sync_period, "pr" for the problem-report settings);
// node_crash_per_hour_threshold is written by every writer. Plain value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "pkg/korvel/proto/capabilities.h"

namespace korvel::proto {

struct GlobalConfig {
  proto::Capabilities Capabilities;
  uint64_t LockoutThreshold = 0;
  uint64_t SoftLockoutPeriod = 0;
  uint64_t WatchdogTimeout = 0;
  std::optional<uint64_t> ResourceSyncPeriod;
  std::optional<std::string> ProblemReportServerURL;
  std::optional<bool> CollectProblemReportOnNodeCrash;
  std::optional<uint64_t> ProblemReportLocalStoreSizeLimit;
  std::optional<uint64_t> NodeCrashPerHourThreshold;
  uint64_t RebootThreshold = 0;

  bool operator==(const GlobalConfig&) const = default;
};

}  // namespace korvel::proto
