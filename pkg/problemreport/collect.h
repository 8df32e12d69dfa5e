// Collection of the files that glob patterns match, as archive members. Each match is
// opened once (non-blocking, so a FIFO never hangs the collection) and examined on the open
// handle; only regular files (links followed) are candidates. The same open file serves the
// policy and, rewound, the member's content. Per-file problems skip the file silently; a
// malformed pattern fails the collection. Returned Files belong to the caller; every file
// not returned is closed. Runs in the calling task; nothing is shared.
#pragma once

#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/problemreport/file.h"
#include "pkg/problemreport/policy.h"

namespace korvel::problemreport {

// The selected files of one pattern, in match order (byte-wise), whatever order the
// policy's result has.
base::Result<std::vector<File>> CollectGroup(const std::string& pattern, Policy& policy);

// Every regular file of each pattern, pattern after pattern. The first error ends the
// collection and closes what was gathered.
base::Result<std::vector<File>> Collect(const std::vector<std::string>& patterns);

// The matches of a shell-style pattern (*, ?, [...], \ escapes), sorted byte-wise; an
// unreadable directory gives no matches. "syntax error in pattern" for an unclosed class or
// a trailing backslash.
base::Result<std::vector<std::string>> Glob(const std::string& pattern);

}  // namespace korvel::problemreport
