// The compression layer of stored values: one zlib stream (RFC 1950) at level 9 without a
// preset dictionary. Stateless functions; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace korvel::kvclient {

base::Result<std::string> Deflate(std::string_view data);
// Inflates one whole zlib stream; a truncated or corrupt stream, a failed checksum or a stream
// that needs a preset dictionary fails. Bytes after the end of the stream are not examined.
// A stream that inflates past limit fails too: the default is far above the largest record,
// and a few kilobytes can inflate a thousandfold into the daemon's locked memory.
inline constexpr size_t kMaxInflatedSize = size_t{256} << 20;
base::Result<std::string> Inflate(std::string_view data, size_t limit = kMaxInflatedSize);

}  // namespace korvel::kvclient
