/*
 * Splits resource names into an upper-case type and an id, and counts the types over a set of
 * nodes. The type goes through toUpper, which decodes UTF-8 one character at a time, maps it and
 * encodes it again, so nfs-a and NFS-b are counted together.
 */
#include "pkg/korvel/commandline/stat/resources.h"

#include <locale.h>
#include <wctype.h>

#include "pkg/base/text.h"

namespace korvel::stat {
namespace {

// Appends c as UTF-8, in one to four bytes. For É, U+00C9, the top bits give 0xC0 | 3 = 0xC3 and
// the low six give 0x80 | 9 = 0x89.
void encode(char32_t c, std::string& out) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The character tables of the C.UTF-8 locale, whatever the process's own locale is;
// null when the system lacks it (upper-casing then covers ASCII only).
locale_t unicodeLocale() {
  // Created once, on first use, and kept for the life of the process; C++ makes this
  // initialization thread-safe.
  static const locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return l;
}

std::string toUpper(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const locale_t loc = unicodeLocale();
  for (size_t i = 0; i < s.size();) {
    char32_t c;
    size_t len = base::DecodeRune(s, i, c);
    if (len == 0) {
      c = 0xFFFD;  // an invalid byte reads as the replacement character
      len = 1;
    }
    i += len;
    // ASCII is mapped by hand, so it works without the locale.
    if (c >= 'a' && c <= 'z') {
      c = c - 'a' + 'A';
    } else if (c >= 0x80 && loc != static_cast<locale_t>(0)) {
      c = static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), loc));
    }
    encode(c, out);
  }
  return out;
}

}  // namespace

std::pair<std::string, std::string> SplitResourceId(std::string_view name) {
  const size_t dash = name.find('-');
  if (dash == std::string_view::npos) return {"", ""};
  return {toUpper(name.substr(0, dash)), std::string(name.substr(dash + 1))};
}

std::map<std::string, uint64_t> GetTotalResourcesSummary(
    const std::map<std::string, globalstate::Node>& nodes) {
  std::map<std::string, uint64_t> out;
  for (const auto& [id, node] : nodes) {
    for (const auto& [name, res] : node.Resources.Content) {
      auto type = SplitResourceId(name).first;
      // Skips names without a hyphen and names that start with one.
      if (!type.empty()) ++out[type];
    }
  }
  return out;
}

}  // namespace korvel::stat
