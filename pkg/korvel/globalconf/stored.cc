/*
 * Builds a runtime Config by starting from the defaults and overwriting them member by member, so
 * whatever is skipped keeps its default.
 */
#include "pkg/korvel/globalconf/stored.h"

namespace korvel::globalconf {

Config convertStoredToRuntime(const proto::GlobalConfig& stored, uint64_t generation) {
  Config c;
  c.LockoutThreshold = stored.LockoutThreshold;
  c.SoftLockoutPeriod = stored.SoftLockoutPeriod;
  c.WatchdogTimeout = stored.WatchdogTimeout;
  c.RebootThreshold = stored.RebootThreshold;
  // Needs both the capability and the member; with either one missing the period stays at 86400.
  if (stored.Capabilities.Contain(proto::kCapGcRsp) && stored.ResourceSyncPeriod) {
    c.ResourceSyncPeriod = *stored.ResourceSyncPeriod;
  }
  if (stored.Capabilities.Contain(proto::kCapPr)) {
    // Presence decides, not content: a stored empty URL replaces the default one.
    if (stored.ProblemReportServerURL) c.ProblemReportServerURL = *stored.ProblemReportServerURL;
    if (stored.CollectProblemReportOnNodeCrash) {
      c.CollectProblemReportOnNodeCrash = *stored.CollectProblemReportOnNodeCrash;
    }
    if (stored.ProblemReportLocalStoreSizeLimit) {
      c.ProblemReportLocalStoreSizeLimit = *stored.ProblemReportLocalStoreSizeLimit;
    }
  }
  if (stored.NodeCrashPerHourThreshold)
    c.NodeCrashPerHourThreshold = *stored.NodeCrashPerHourThreshold;
  c.generation_ = generation;
  return c;
}

}  // namespace korvel::globalconf
