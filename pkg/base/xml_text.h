// XML character data and attribute values written by hand: markup characters, the quotes and
// line breaks as references, and what XML cannot carry (other control characters, invalid
// UTF-8) as U+FFFD, so that no value can break the document. Ordinary text is unchanged.
// Header-only; pure.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/text.h"

namespace korvel::base {

inline void AppendXMLText(std::string& out, std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t n = DecodeRune(s, i, r);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    switch (r) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '\t':
        out += "&#x9;";
        break;
      case '\n':
        out += "&#xA;";
        break;
      case '\r':
        out += "&#xD;";
        break;
      default:
        if (r < 0x20 || r == 0xFFFE || r == 0xFFFF) {
          out += "\xEF\xBF\xBD";
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
}

inline std::string XMLText(std::string_view s) {
  std::string out;
  AppendXMLText(out, s);
  return out;
}

}  // namespace korvel::base
