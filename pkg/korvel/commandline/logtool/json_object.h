// A scanner for one JSON object on a line: it checks the whole text against the JSON
// grammar and keeps every member's value as the raw text it has in the record, so that
// numbers, escapes and spacing inside values are shown exactly as written. Nesting depth is
// bounded only by the line's length (no recursion). Stateless functions; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace korvel::logtool {

struct Member {
  std::string name;      // decoded
  std::string_view raw;  // the value's text, a view into the scanned line
};

// The members in record order (duplicates kept); an error naming the offending offset when
// the text is not one JSON object, optionally surrounded by white space.
base::Result<std::vector<Member>> ScanObject(std::string_view text);

// The text of a raw JSON string value, escapes decoded, invalid UTF-8 replaced by U+FFFD.
// Fails when raw is not a string (a lone surrogate escape makes it none).
base::Result<std::string> DecodeString(std::string_view raw);

}  // namespace korvel::logtool
