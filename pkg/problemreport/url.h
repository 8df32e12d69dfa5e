// URL text as the problem-report upload reads it: the parts of a URL taken apart by the
// rules the report server's other clients follow (a scheme is letters first, then letters,
// digits, "+", "-" or "."; an authority after "//"; percent escapes checked; control
// characters refused), and the form of a URL that may be logged (user info hidden).
// Pure functions; callable from any thread.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace korvel::problemreport {

struct URLParts {
  std::string scheme;  // lower case; empty when the text has none
  std::string host;    // host and port as written (escapes resolved); empty without authority
};

// Fails for text that is not a URL, for example "missing protocol scheme", "invalid port
// \":x\" after host" or "invalid URL escape \"%zz\"".
base::Result<URLParts> ParseURL(std::string_view raw);

// raw with the user info of its authority, if it has one, replaced by "xxxxx".
std::string RedactURL(std::string_view raw);

}  // namespace korvel::problemreport
