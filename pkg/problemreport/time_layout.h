// Time layouts: the notation in which log timestamps are described, shared by the timestamp
// decoders and the log signatures (a layout travels as text from the master to the nodes,
// so both ends read the same notation). A layout is the reference instant
// Mon Jan 2 15:04:05 -0700 2006 written the way the log writes its timestamps:
//
//   year 2006 06 | month Jan January 01 1 | day 02 _2 (space-padded) 2 | weekday Mon Monday
//   hour 15 03 3 | minute 04 4 | second 05 5 | PM pm
//   fraction .000 (exactly that many digits) .999 (optional, any number of digits)
//   zone Z07:00 Z0700 Z07 (a "Z" for UTC or an offset) -07:00 -0700 -07 (an offset only),
//        and the same with seconds (Z07:00:00, -070000, ...)
//
// Any other text must appear as written; a run of spaces matches one or more spaces. When
// parsing, a fraction after the seconds is accepted with any number of digits even if the
// layout has none. Missing fields take their smallest value: a layout without a year
// parses to year 0. A layout without a zone is read in the local zone. Pure functions.
#pragma once

#include <string_view>

#include "pkg/base/error.h"
#include "pkg/base/time.h"

namespace korvel::problemreport {

// The system log: "Mar  7 09:15:02" (no year, local time).
inline constexpr std::string_view kSystemLogLayout = "Jan _2 15:04:05";
// The storage services' logs: "2024-03-07 09:15:02" (local time).
inline constexpr std::string_view kStorageLogLayout = "2006-01-02 15:04:05";
// The tool's log: RFC 3339 with up to six fraction digits.
inline constexpr std::string_view kToolLogLayout = "2006-01-02T15:04:05.999999Z07:00";
// The daemon's log: RFC 3339 with up to nine fraction digits.
inline constexpr std::string_view kDaemonLogLayout = "2006-01-02T15:04:05.999999999Z07:00";

// Parses value by layout; an instant without a zone in the text is taken in the local zone
// (as the TZ environment and the system's zone files give it when the process set it up).
base::Result<base::Time> ParseInLocal(std::string_view layout, std::string_view value);

}  // namespace korvel::problemreport
