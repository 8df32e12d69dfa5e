// The compression layer of stored values: one zlib stream (RFC 1950) at level 9 without a
// preset dictionary. Stateless functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace korvel::kvclient {

base::Result<std::string> Deflate(std::string_view data);
// Inflates one whole zlib stream; a truncated or corrupt stream, a failed checksum or a stream
// that needs a preset dictionary fails. Bytes after the end of the stream are not examined.
base::Result<std::string> Inflate(std::string_view data);

}  // namespace korvel::kvclient
