// makeDecompressor: reads a log file's bytes through the decompression its name asks for:
// ".gz" (gzip, several members one after another), ".zst" (zstd frames, no dictionary), or
// none. The result reads from the given stream, which must outlive it, and closing it does
// not close that stream. Contents are outside input: corrupt or truncated data is a read
// error, never a crash. One task at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pkg/base/stream.h"

namespace korvel::problemreport {

struct Decompressed {
  std::string path;                          // the path without its compression suffix
  std::unique_ptr<base::ReadCloser> stream;  // seekable when nothing is decompressed and
                                             // the source can seek
};

// A ".gz" stream reads its gzip header at once: a bad or missing header is an error here.
// zstd errors appear when reading.
base::Result<Decompressed> makeDecompressor(std::string_view path, base::Reader& r);

}  // namespace korvel::problemreport
