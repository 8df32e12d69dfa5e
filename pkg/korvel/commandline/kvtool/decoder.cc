/*
 * Turns stored values into what kvtool shows and typed text into what it stores, choosing by the
 * key's prefix whether the codec is used.
 */
#include "pkg/korvel/commandline/kvtool/decoder.h"

#include "pkg/base/text.h"
#include "pkg/korvel/kvclient/text_codec.h"

namespace korvel::kvtool {

base::Result<std::string> decoder::Decode(std::string_view key, std::string_view value) const {
  // deep is tested before hex and wins if both are set; CheckOutput refuses the pair beforehand.
  if (deep) {
    if (!base::HasPrefix(key, kOwnPrefix)) return std::string(value);
    auto text = kvclient::DecodeToString(value);
    if (!text) {
      return base::Unexpected(
          base::Errorf("failed to decode {} value: {}", base::Quote(key), text.error()));
    }
    return text;
  }
  if (hex) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(value.size() * 2);
    // The unsigned type matters: a byte ff in a signed char would be negative and index outside
    // kDigits.
    for (unsigned char c : value) {
      out += kDigits[c >> 4];
      out += kDigits[c & 0xf];
    }
    return out;
  }
  return std::string(value);
}

base::Result<std::string> encode(std::string_view key, std::string_view text) {
  if (text.empty() || !base::HasPrefix(key, kOwnPrefix)) return std::string(text);
  return kvclient::EncodeFromString(text);
}

}  // namespace korvel::kvtool
