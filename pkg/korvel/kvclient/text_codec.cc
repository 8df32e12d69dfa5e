/*
 * Hands both directions straight to the zlib helpers and returns their results.
 */
#include "pkg/korvel/kvclient/text_codec.h"

#include "pkg/korvel/kvclient/zlib_stream.h"

namespace korvel::kvclient {

base::Result<std::string> DecodeToString(std::string_view data) { return Inflate(data); }

// Even empty text becomes a stream, so DecodeToString can read it back.
base::Result<std::string> EncodeFromString(std::string_view text) { return Deflate(text); }

}  // namespace korvel::kvclient
