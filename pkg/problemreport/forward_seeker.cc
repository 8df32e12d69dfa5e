/*
 * Counts the bytes read through it and turns a forward seek into reads whose data is dropped.
 */
#include "pkg/problemreport/forward_seeker.h"

#include <algorithm>
#include <array>

namespace korvel::problemreport {

base::Result<size_t> forwardSeeker::Read(std::span<char> buf) {
  auto n = r_.Read(buf);
  if (n) pos_ += static_cast<int64_t>(*n);
  return n;
}

base::Result<int64_t> forwardSeeker::Seek(int64_t offset, base::Whence whence) {
  if (whence != base::Whence::kCurrent || offset < 0) {
    return base::Unexpected(base::New("can only seek forward from the current position"));
  }
  // Per call, not shared: concurrent reports each seek their own streams.
  std::array<char, 4096> discard;
  while (offset > 0) {
    // Seeking 10000 bytes asks for 4096, 4096 and 1808 when reads come back full; after a short
    // read the loop asks for the rest.
    size_t want = static_cast<size_t>(std::min<int64_t>(offset, discard.size()));
    auto n = Read(std::span<char>(discard.data(), want));
    if (!n) return base::Unexpected(n.error());
    offset -= static_cast<int64_t>(*n);
  }
  // Read has already advanced pos_, so a seek by 0 just reports the position.
  return pos_;
}

}  // namespace korvel::problemreport
