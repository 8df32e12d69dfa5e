// forwardSeeker: gives a plain stream (a decompressor, say) the forward-only seeking that
// the binary-log reader needs. Seeking moves forward from the current position by reading
// and discarding; anything else fails. It reads the wrapped stream, which must outlive it.
// One task at a time.
#pragma once

#include <cstdint>

#include "pkg/base/stream.h"

namespace korvel::problemreport {

class forwardSeeker : public base::Reader, public base::Seeker {
 public:
  explicit forwardSeeker(base::Reader& r) : r_(r) {}

  base::Result<size_t> Read(std::span<char> buf) override;
  // Only (n >= 0, kCurrent): "can only seek forward from the current position" otherwise.
  // The first read error of the move (EndOfStream at the end) is returned.
  base::Result<int64_t> Seek(int64_t offset, base::Whence whence) override;

 private:
  base::Reader& r_;
  int64_t pos_ = 0;  // bytes taken from r_ so far
};

}  // namespace korvel::problemreport
