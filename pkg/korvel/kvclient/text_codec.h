// Raw store values as text, for the tool's raw key-value access: the values of the system's
// own keys are zlib streams, shown and edited by hand as the text they hold. Unlike the
// record codec, nothing is parsed or re-encoded as JSON: the text is compressed unchanged.
// Stateless functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace korvel::kvclient {

// The whole content of one zlib stream. A value that does not inflate fails, the empty value
// included (it holds no stream).
base::Result<std::string> DecodeToString(std::string_view data);

// The text as one zlib stream at level 9 without a preset dictionary.
base::Result<std::string> EncodeFromString(std::string_view text);

}  // namespace korvel::kvclient
