/*
 * Capability lists are plain vectors searched linearly, with text conversion in both directions.
 * Include, Intersection and Equal all rest on Contain, so matching is exact everywhere and repeats
 * are never merged.
 */
#include "pkg/korvel/proto/capabilities.h"

#include <algorithm>

namespace korvel::proto {

std::string Capabilities::ToString() const {
  std::string out;
  for (size_t i = 0; i < size(); ++i) {
    if (i > 0) out += ',';
    out += (*this)[i];
  }
  return out;
}

bool Capabilities::Contain(std::string_view c) const {
  return std::find(begin(), end(), c) != end();
}

bool Capabilities::Include(const Capabilities& other) const {
  // An empty other is included in any list, even an empty one.
  return std::all_of(other.begin(), other.end(), [&](const Capability& c) { return Contain(c); });
}

Capabilities Capabilities::Intersection(const Capabilities& other) const {
  Capabilities out;
  for (const Capability& c : *this) {
    if (other.Contain(c)) out.push_back(c);
  }
  return out;
}

bool Capabilities::Equal(const Capabilities& other) const {
  return size() == other.size() && Include(other);
}

Capabilities NewCapabilitiesFromString(std::string_view text) {
  Capabilities out;
  size_t start = 0;
  // In "basic,,pr" the commas are at 5 and 6: start goes 0, 6, 7, then 10, past the size of 9. The
  // middle pass has comma equal to start and adds nothing.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    if (comma > start) out.emplace_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

const Capabilities& SupportedCapabilities() {
  // Built once, on first call, with thread-safe initialisation; the returned reference stays valid
  // afterwards. The order matters, because Intersection called on this list passes it on.
  static const Capabilities kSupported{
      std::string(kCapBasic), std::string(kCapGcRsp), std::string(kCapObNsag), std::string(kCapPr),
      std::string(kCapObNst), std::string(kCapObRlg), std::string(kCapObAir)};
  return kSupported;
}

const Capabilities& BaseCapabilities() {
  static const Capabilities kBase{std::string(kCapBasic)};
  return kBase;
}

}  // namespace korvel::proto
