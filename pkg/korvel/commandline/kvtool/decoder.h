// How kvtool shows and stores values. The system's own keys (under "/ha/korvel/") hold zlib
// streams: --decode shows them inflated, --encode stores text that way; --hex shows any value
// as lower-case hexadecimal digits; otherwise values are shown as their bytes. Pure; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace korvel::kvtool {

inline constexpr std::string_view kOwnPrefix = "/ha/korvel/";

struct decoder {
  bool deep = false;  // --decode
  bool hex = false;   // --hex

  // The value as shown; an own value that does not inflate fails with
  // "failed to decode %q value: %v".
  base::Result<std::string> Decode(std::string_view key, std::string_view value) const;
};

// The bytes to store for text: an own key's text compressed unchanged (an empty text stays
// empty), any other key's text as it is.
base::Result<std::string> encode(std::string_view key, std::string_view text);

}  // namespace korvel::kvtool
