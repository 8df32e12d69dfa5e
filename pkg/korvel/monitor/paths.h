// The node's absolute paths that the monitor's problem reports use, gathered here so that
// tests and the agent loop can give their own (the agent loop's store options).
#pragma once

#include <string_view>

namespace korvel::monitor {

// The problem-report store; its path is also named in every report announcement.
inline constexpr std::string_view kProblemReportStorePath = "/var/cache/korvel/problem-report";
// The coredump store: archives of the "coredump" and "postcrash" handlers, never uploaded.
inline constexpr std::string_view kCoredumpStorePath = "/var/cache/korvel/coredump";

}  // namespace korvel::monitor
