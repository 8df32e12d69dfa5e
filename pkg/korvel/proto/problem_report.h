// The problem-report request records carried by inbox messages. The collector that carries
// them out gives the members their meaning (the layout notation of the timestamp formats
// included); these records only carry them. Plain values; thread-compatible.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/time.h"

namespace korvel::proto {

// A byte sequence (encoded as standard base64).
using Bytes = std::vector<uint8_t>;
// Any JSON value, kept as read.
using AnyJSON = nlohmann::json;

struct NameComparator {
  bool Number = false;           // order file names by the number in them
  bool FixedLengthDate = false;  // order file names by the fixed-length date in them
  bool operator==(const NameComparator&) const = default;
};

struct LatestFilenamePolicy {
  std::optional<NameComparator> Comparator;
  uint64_t Count = 0;  // how many of the latest files
  bool operator==(const LatestFilenamePolicy&) const = default;
};

struct PlainTimestampParser {
  std::string TimestampRegexp;  // RE2 expression that finds the timestamp text in a line
  std::string TimestampFormat;  // layout of the timestamp text
  bool operator==(const PlainTimestampParser&) const = default;
};

struct JSONTimestampParser {
  std::string TimestampFieldName;  // member of each JSON line that holds the timestamp
  std::string TimestampFormat;
  bool operator==(const JSONTimestampParser&) const = default;
};

struct TimestampParser {
  std::optional<PlainTimestampParser> Plain;
  std::optional<JSONTimestampParser> JSON;
  bool operator==(const TimestampParser&) const = default;
};

struct ExactContentPolicy {
  std::optional<proto::TimestampParser> TimestampParser;
  base::Time Timestamp;      // the reference point of the wanted content
  base::Duration Before{0};  // how far back from Timestamp the wanted content reaches
  bool operator==(const ExactContentPolicy&) const = default;
};

struct FileGroupPolicy {
  std::optional<LatestFilenamePolicy> LatestFilename;
  std::optional<ExactContentPolicy> ExactContent;
  bool operator==(const FileGroupPolicy&) const = default;
};

struct FileGroup {
  std::string GlobPattern;  // shell pattern of candidate files
  std::string PathRegexp;   // RE2 expression the path must match
  std::optional<FileGroupPolicy> Policy;
  bool operator==(const FileGroup&) const = default;
};

struct PRAction {
  std::string OutputName;  // name of the action's output inside the report
  Bytes Content;           // the text of the script to run
  bool operator==(const PRAction&) const = default;
};

struct ProblemReportRequest {
  std::map<std::string, AnyJSON> Annotations;  // metadata stored in the report
  std::vector<std::string> Files;              // file paths to put into the report
  std::vector<FileGroup> Groups;
  std::vector<PRAction> Actions;
  bool Coredump = false;  // include core dumps
  bool operator==(const ProblemReportRequest&) const = default;
};

}  // namespace korvel::proto
