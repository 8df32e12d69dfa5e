#include "pkg/korvel/kvclient/zlib_stream.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

namespace korvel::kvclient {
namespace {

// Lengthens s to n bytes, leaving the new ones unset.
void Grow(std::string& s, size_t n) {
  s.resize_and_overwrite(n, [](char*, size_t len) { return len; });
}

}  // namespace

base::Result<std::string> Deflate(std::string_view data) {
  // Where uLong has 32 bits, the halved limit leaves compressBound room to add its overhead
  // without wrapping.
  if (data.size() > UINT_MAX / 2) return base::Unexpected(base::New("zlib: value too large"));
  uLongf len = compressBound(static_cast<uLong>(data.size()));
  std::string out(len, '\0');
  int rc = compress2(reinterpret_cast<Bytef*>(out.data()), &len,
                     reinterpret_cast<const Bytef*>(data.data()), static_cast<uLong>(data.size()),
                     Z_BEST_COMPRESSION);
  if (rc != Z_OK) return base::Unexpected(base::Errorf("zlib: compression failed ({})", rc));
  out.resize(len);
  return out;
}

base::Result<std::string> Inflate(std::string_view data, size_t limit) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return base::Unexpected(base::New("zlib: cannot initialise"));
  struct End {
    z_stream* zs;
    ~End() { inflateEnd(zs); }
  } end{&zs};

  std::string out;
  // Records compress about tenfold: most inflate without growing the buffer. Its bytes are
  // written by inflate before they are read: no need to clear them first.
  Grow(out, std::min(data.size() * 16 + 256, limit + 1));
  size_t in_pos = 0;
  size_t out_pos = 0;
  for (;;) {
    // Feed and drain in chunks that fit the stream's 32-bit counters.
    if (zs.avail_in == 0 && in_pos < data.size()) {
      size_t n = std::min<size_t>(data.size() - in_pos, UINT_MAX);
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + in_pos));
      zs.avail_in = static_cast<uInt>(n);
      in_pos += n;
    }
    if (out_pos == out.size()) Grow(out, std::min(out.size() * 2, limit + 1));
    size_t room = std::min<size_t>(out.size() - out_pos, UINT_MAX);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + out_pos);
    zs.avail_out = static_cast<uInt>(room);
    int rc = inflate(&zs, Z_NO_FLUSH);
    out_pos += room - zs.avail_out;
    if (out_pos > limit) {
      return base::Unexpected(base::Errorf("zlib: inflated value larger than {} bytes", limit));
    }
    if (rc == Z_STREAM_END) break;
    if (rc == Z_NEED_DICT) return base::Unexpected(base::New("zlib: invalid dictionary"));
    if (rc == Z_DATA_ERROR) {
      return base::Unexpected(
          base::Errorf("zlib: corrupt input: {}", zs.msg != nullptr ? zs.msg : "invalid data"));
    }
    if (rc == Z_MEM_ERROR) return base::Unexpected(base::New("zlib: out of memory"));
    if (rc == Z_BUF_ERROR && zs.avail_in == 0 && in_pos == data.size()) {
      return base::Unexpected(base::New("zlib: unexpected EOF"));
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return base::Unexpected(base::Errorf("zlib: inflate failed ({})", rc));
    }
  }
  out.resize(out_pos);
  return out;
}

}  // namespace korvel::kvclient
