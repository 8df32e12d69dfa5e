// The "log view" command's texts and flags as data, for the command tree to install: the
// group and command help, the five switches, and the record they fill. The colour flag is
// the shared colour group's; the tree validates its value before the view runs.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace korvel::logtool {

struct ViewFlags {
  std::string color = "auto";  // "auto", "never" or "always", already validated
  bool follow = false;
  bool debug = false;
  bool noPager = false;
  bool allFields = false;
  bool utc = false;
};

struct BoolFlag {
  std::string_view long_name;
  char short_name;
  std::string_view help;
  bool ViewFlags::*value;  // every switch defaults to false
};

inline constexpr std::string_view kGroupName = "log";
inline constexpr std::string_view kGroupShortHelp = "Log related tools";
inline constexpr std::string_view kViewUsage = "view [/path/to/log/file]";
inline constexpr int kViewMaxArgs = 1;
inline constexpr std::string_view kViewShortHelp =
    "View the contents of korvel-monitor log file (default) or a specified log file";
inline constexpr std::string_view kViewLongHelp =
    "View the contents of korvel logs.\n"
    "\n"
    "Without the arguments, the contents of korvel-monitor log file are displayed.\n"
    "By default, the terminal pager is started in order to display log contents.\n"
    "The --no-pager flag disables the terminal pager.\n"
    "\n"
    "To view debug log records, use the --debug flag.\n"
    "To view all fields in log entries, including auxiliary, use the --all flag.\n"
    "\n"
    "Also, gzip-compressed log files with .gz file extension can be viewed without\n"
    "manually decompressing them.\n";

inline constexpr std::array<BoolFlag, 5> kViewBoolFlags = {{
    {"no-pager", 'n', "do not start terminal pager", &ViewFlags::noPager},
    {"follow", 'F', "output appended data as the log file grows", &ViewFlags::follow},
    {"debug", 'd', "show debug log records", &ViewFlags::debug},
    {"all", 'a', "show all fields (including auxiliary) from log records", &ViewFlags::allFields},
    {"utc", 'U', "print UTC timestamps", &ViewFlags::utc},
}};

}  // namespace korvel::logtool
