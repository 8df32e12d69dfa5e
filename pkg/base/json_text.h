// JSON string escaping shared by the log formatter and the record writer. The output is
// what peers of other builds write: <, > and & as \u003c \u003e \u0026, U+2028 and U+2029
// escaped, control characters as \n \r \t or \u00XX, invalid UTF-8 as \ufffd.
#pragma once

#include <string>
#include <string_view>

namespace korvel::base {

// Appends s as a quoted JSON string.
void AppendJSONString(std::string& out, std::string_view s);
inline std::string JSONString(std::string_view s) {
  std::string out;
  AppendJSONString(out, s);
  return out;
}

}  // namespace korvel::base
