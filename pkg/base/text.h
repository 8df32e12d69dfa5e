// Text helpers shared by every package.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvel::base {

// The %q of the conventions: double quotes with backslash escapes (\a \b \f \n \r \t \v
// \\ \"), other control characters and invalid UTF-8 bytes as \xNN, and unprintable code
// points as \uNNNN; printable UTF-8 is kept.
std::string Quote(std::string_view s);

// Decodes the UTF-8 sequence at s[i] into r; its length, or 0 when it is invalid.
size_t DecodeRune(std::string_view s, size_t i, char32_t& r);

// True when s is valid UTF-8.
bool ValidUTF8(std::string_view s);
// s with every invalid UTF-8 sequence replaced by U+FFFD.
std::string ToValidUTF8(std::string_view s);

// Splits on every occurrence of sep (an empty s gives one empty part).
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string_view TrimSpace(std::string_view s);
bool HasPrefix(std::string_view s, std::string_view p);
bool HasSuffix(std::string_view s, std::string_view p);
std::string ToLower(std::string_view s);

}  // namespace korvel::base
