// Timestamp decoders: find the first timestamp of a log stream, so that the content-window
// policy can tell which span of time a log file covers. Text and JSON-lines logs are read
// line by line (at most 1000 lines, each at most 64 KiB); a binary log gives the time of its
// first block. Log contents are outside input: every outcome is a time or an error.
// Decoders hold no state between calls; a stream is read by one task at a time.
#pragma once

#include <re2/re2.h>

#include <functional>
#include <memory>
#include <string>

#include "pkg/base/stream.h"
#include "pkg/base/time.h"

namespace korvel::problemreport {

// The first timestamp found in a log stream.
using TimestampDecoder = std::function<base::Result<base::Time>(base::Reader&)>;

inline constexpr size_t kMaxLogLineBytes = 64 * 1024;
inline constexpr int kMaxExaminedLines = 1000;

// Lines whose search for re matches with a group 1 that parses by layout (local zone).
TimestampDecoder PlainTextDecoder(std::shared_ptr<const RE2> re, std::string layout);
// Lines that are JSON objects whose member `field` is a string that parses by layout.
TimestampDecoder JSONDecoder(std::string field, std::string layout);
// The first block header's time (UTC). Uses the stream's own seeking when it has it.
base::Result<base::Time> BlogDecoder(base::Reader& r);

}  // namespace korvel::problemreport
