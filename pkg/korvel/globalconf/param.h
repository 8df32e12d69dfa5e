// The cluster-wide parameters, numbered 0 to 8 as the stored record and the daemon's
// subscribers know them. Plain values; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace korvel::globalconf {

enum Param : uint32_t {
  LOCKOUT_THRESHOLD = 0,
  SOFT_LOCKOUT_PERIOD = 1,
  WATCHDOG_TIMEOUT = 2,
  RESOURCE_SYNC_PERIOD = 3,
  PROBLEM_REPORT_SERVER_URL = 4,
  COLLECT_PROBLEM_REPORT_ON_NODE_CRASH = 5,
  PROBLEM_REPORT_LOCAL_STORE_SIZE_LIMIT = 6,
  NODE_CRASH_PER_HOUR_THRESHOLD = 7,
  REBOOT_THRESHOLD = 8,
};

// Every parameter, in number order.
inline constexpr std::array<Param, 9> kAllParams = {
    LOCKOUT_THRESHOLD,
    SOFT_LOCKOUT_PERIOD,
    WATCHDOG_TIMEOUT,
    RESOURCE_SYNC_PERIOD,
    PROBLEM_REPORT_SERVER_URL,
    COLLECT_PROBLEM_REPORT_ON_NODE_CRASH,
    PROBLEM_REPORT_LOCAL_STORE_SIZE_LIMIT,
    NODE_CRASH_PER_HOUR_THRESHOLD,
    REBOOT_THRESHOLD,
};

// The parameter's name ("LOCKOUT_THRESHOLD", ...); "unknown" for any other number.
std::string_view String(Param p);

}  // namespace korvel::globalconf
