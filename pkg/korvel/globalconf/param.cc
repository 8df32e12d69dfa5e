/*
 * Maps a parameter number to the spelling of its constant through a plain switch, without any
 * state; the returned views point at string literals, so they stay valid for the whole run.
 */
#include "pkg/korvel/globalconf/param.h"

namespace korvel::globalconf {

std::string_view String(Param p) {
  switch (p) {
    case LOCKOUT_THRESHOLD:
      return "LOCKOUT_THRESHOLD";
    case SOFT_LOCKOUT_PERIOD:
      return "SOFT_LOCKOUT_PERIOD";
    case WATCHDOG_TIMEOUT:
      return "WATCHDOG_TIMEOUT";
    case RESOURCE_SYNC_PERIOD:
      return "RESOURCE_SYNC_PERIOD";
    case PROBLEM_REPORT_SERVER_URL:
      return "PROBLEM_REPORT_SERVER_URL";
    case COLLECT_PROBLEM_REPORT_ON_NODE_CRASH:
      return "COLLECT_PROBLEM_REPORT_ON_NODE_CRASH";
    case PROBLEM_REPORT_LOCAL_STORE_SIZE_LIMIT:
      return "PROBLEM_REPORT_LOCAL_STORE_SIZE_LIMIT";
    case NODE_CRASH_PER_HOUR_THRESHOLD:
      return "NODE_CRASH_PER_HOUR_THRESHOLD";
    case REBOOT_THRESHOLD:
      return "REBOOT_THRESHOLD";
  }
  // Reached by a number outside the enumerators, such as 9, which no case matches.
  return "unknown";
}

}  // namespace korvel::globalconf
