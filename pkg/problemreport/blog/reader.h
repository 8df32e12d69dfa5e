// Reader of the block headers of the storage services' binary logs (".blog"). A binary log
// is a chain of blocks; each starts with a 24-byte little-endian header and takes whole
// 4096-byte pages, always one page more than its size fills. The reader decodes a header
// and moves the stream to the next block. Log files are outside input: any header value or
// a truncated stream gives an error, never a crash. A Reader is used by one task at a time.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "pkg/base/error.h"
#include "pkg/base/stream.h"
#include "pkg/base/time.h"

namespace korvel::blog {

inline constexpr size_t kHeaderSize = 24;
inline constexpr uint16_t kVerMagic = 0xBBE1;
inline constexpr int64_t kPageSize = 4096;

// Microseconds since the Unix epoch, UTC.
struct BlockTimestamp {
  uint64_t micros = 0;
  base::Time Time() const;
};

// One block header. Only Size and VerMagic are interpreted; the rest is carried.
struct Lbhdr {
  uint32_t Size = 0;
  BlockTimestamp Ts;
  uint32_t Lost = 0;
  uint16_t Flags = 0;
  uint16_t VerMagic = 0;
  int32_t TsofMin = 0;

  std::string String() const;
};

// Decodes the header's wire form (no validation).
Lbhdr DecodeLbhdr(std::span<const char, kHeaderSize> b);

class Reader {
 public:
  // r and s are usually the same stream; both must outlive the reader.
  Reader(base::Reader& r, base::Seeker& s) : r_(r), s_(s) {}
  template <typename ReadSeeker>
  explicit Reader(ReadSeeker& rs)
      : Reader(static_cast<base::Reader&>(rs), static_cast<base::Seeker&>(rs)) {}

  // Reads the header at the current position and skips to the next block. A stream that
  // ends within the header gives its read error; a wrong magic "block header is invalid";
  // a skip that reaches the end of the stream is no error.
  base::Result<Lbhdr> NextBlock();

 private:
  base::Reader& r_;
  base::Seeker& s_;
};

}  // namespace korvel::blog
