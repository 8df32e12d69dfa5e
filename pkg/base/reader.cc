/*
 * Serves a string in pieces and drains a Reader into one string, where a read of 0 bytes means the
 * end and an error drops the partial result.
 */
#include "pkg/base/reader.h"

#include <algorithm>
#include <cstring>

namespace korvel::base {

Result<size_t> StringReader::Read(std::span<char> buf) {
  size_t n = std::min(buf.size(), s_.size() - pos_);
  std::memcpy(buf.data(), s_.data() + pos_, n);
  pos_ += n;
  return n;
}

Result<std::string> ReadAll(Reader& r) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = r.Read(buf);
    if (!n) return Unexpected(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

}  // namespace korvel::base
