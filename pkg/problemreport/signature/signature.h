// Signature: one family of rotated log files that problem reports collect: where the files
// lie (a glob pattern), how their names look (a path expression whose group 1 is the
// rotation number or date), how the first timestamp is read from their content, and how
// their names are ordered. The built-in signatures describe the logs of this node; the
// policy builders turn a signature into a selection policy. Every expression is RE2 and is
// searched for anywhere in the path (or line). Plain values and pure functions; callable
// from any thread.
#pragma once

#include <re2/re2.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/base/time.h"
#include "pkg/problemreport/policy.h"

namespace korvel::signature {

// Lines whose leading text (group 1 of TimestampRegexp) is a time in TimestampFormat.
struct PlainText {
  std::string TimestampRegexp;
  std::string TimestampFormat;  // a time layout (time_layout.h)
};

// JSON lines whose member TimestampFieldName holds a time in TimestampFormat.
struct JSON {
  std::string TimestampFieldName;
  std::string TimestampFormat;
};

// At most one of the two is set in a usable signature; neither means binary logs only.
struct Content {
  std::optional<signature::PlainText> PlainText;
  std::optional<signature::JSON> JSON;
};

// Exactly one is set in a usable signature.
struct Filename {
  bool Number = false;     // order by the number in group 1
  bool FixedDate = false;  // order by the fixed-length date text in group 1
};

struct Signature {
  std::string GlobPattern;
  std::string PathRegexp;  // may be empty
  signature::Content Content;
  signature::Filename Filename;
};

Signature VarLogMessages();
Signature BelvarinMount(std::string_view cluster);
Signature BelvarinMDS(std::string_view cluster);
Signature KorvelCLI();
Signature KorvelMonitor();

// Compiles an expression that may come from another node: null when it does not compile.
// Nothing is printed for a bad expression.
std::shared_ptr<const RE2> CompileRegexp(const std::string& pattern);

// The files whose logged span overlaps [moment - before, moment]. Errors, checked in this
// order: "signature is empty", "content policy is invalid", "plain text timestamp format is
// empty", "plain text timestamp regexp is invalid", "JSON policy is invalid", "path regexp
// is invalid".
base::Result<std::unique_ptr<problemreport::Policy>> NewExactFileContentPolicy(
    const Signature* sig, base::Time moment, base::Duration before);

// The newest `count` files by the name's number or date. Errors, in this order: "signature
// is empty", "path regexp is invalid" (also for an empty one), "filename policy is invalid".
base::Result<std::unique_ptr<problemreport::Policy>> NewLatestFilenamePolicy(const Signature* sig,
                                                                             uint64_t count);

}  // namespace korvel::signature
