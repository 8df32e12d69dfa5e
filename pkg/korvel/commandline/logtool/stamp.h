// The short stamp the tool shows beside log records and watch events: "Jan  2 15:04:05.000"
// (abbreviated month, day of month padded with a blank to two places, 24-hour time and a
// given number of fraction digits, truncated), in the time's own zone offset. Header-only so
// that commands outside the log viewer share it without linking the viewer. Pure; thread-safe.
#pragma once

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/base/time.h"

namespace korvel::logtool {

// digits: 0 to 9; 0 writes neither point nor fraction.
inline std::string FormatStamp(const base::Time& t, int digits) {
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto c = t.ToCivil();
  std::string out = fmt::format("{} {:2} {:02}:{:02}:{:02}", kMonths[c.month - 1], c.day, c.hour,
                                c.minute, c.second);
  if (digits > 0) {
    int64_t frac = c.nsec;
    for (int i = digits; i < 9; ++i) frac /= 10;
    out += fmt::format(".{:0{}}", frac, digits);
  }
  return out;
}

}  // namespace korvel::logtool
