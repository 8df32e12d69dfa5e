// Helpers shared by this package's tests: compressors for fixtures, in-memory streams and
// binary-log headers.
#pragma once

#include <zlib.h>
#include <zstd.h>

#include <cstring>
#include <string>

#include "pkg/base/stream.h"
#include "pkg/problemreport/blog/reader.h"

namespace korvel::problemreport::testing {

inline std::string Gzip(const std::string& in) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // wrapper.
  deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, in.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  // One call finishes the stream: the buffer is sized from deflateBound and the whole input is
  // already in next_in, so no output loop is needed.
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

inline std::string Zstd(const std::string& in) {
  std::string out(ZSTD_compressBound(in.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3));
  return out;
}

// A binary-log block header with the given size and time, valid unless magic says otherwise.
inline std::string BlogHeader(uint32_t size, uint64_t ts_us, uint16_t magic = blog::kVerMagic) {
  std::string b(blog::kHeaderSize, '\0');
  // Stores v little-endian: put(18, 0x1234, 2) writes 0x34 at byte 18 and 0x12 at byte 19. Bytes
  // that no call covers keep their zero fill, among them 12 to 17.
  auto put = [&](size_t off, uint64_t v, size_t width) {
    for (size_t i = 0; i < width; ++i) b[off + i] = static_cast<char>((v >> (8 * i)) & 0xff);
  };
  put(0, size, 4);
  put(4, ts_us, 8);
  put(18, magic, 2);
  return b;
}

// A stream over a string that can seek (past the end too, as files do).
class MemStream : public base::Reader, public base::Seeker {
 public:
  explicit MemStream(std::string data) : data_(std::move(data)) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    // Covers a position past the end as well, so the subtraction below cannot wrap.
    if (pos_ >= data_.size()) return base::Unexpected(base::EndOfStream);
    size_t n = std::min(buf.size(), data_.size() - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  base::Result<int64_t> Seek(int64_t off, base::Whence w) override {
    int64_t from = w == base::Whence::kStart     ? 0
                   : w == base::Whence::kCurrent ? static_cast<int64_t>(pos_)
                                                 : static_cast<int64_t>(data_.size());
    // A refused seek leaves pos_ as it was; a target beyond the data is accepted and the next Read
    // reports the end of the stream.
    if (from + off < 0) return base::Unexpected(base::New("negative position"));
    pos_ = static_cast<size_t>(from + off);
    return from + off;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// The same without seeking.
class PlainStream : public base::Reader {
 public:
  explicit PlainStream(std::string data) : m_(std::move(data)) {}
  base::Result<size_t> Read(std::span<char> buf) override { return m_.Read(buf); }

 private:
  // Held as a member, not a base, so that a PlainStream does not convert to base::Seeker.
  MemStream m_;
};

inline base::Result<std::string> ReadAll(base::Reader& r) {
  std::string out;
  char buf[1000];
  for (;;) {
    auto n = r.Read(buf);
    if (!n) {
      // The end of the stream is the normal way out; another error drops what was gathered.
      if (n.error() == base::EndOfStream) return out;
      return base::Unexpected(n.error());
    }
    out.append(buf, *n);
  }
}

}  // namespace korvel::problemreport::testing
