// Selection policies: which of the files that one glob pattern matches go into a report.
// The collector calls Process once per candidate (in match order), then Result for the
// selected paths. Four policies: all files; the newest by a number in the name; the newest
// by a date in the name; and the files whose logged span overlaps a time window. A policy
// is used for one collection by one task.
#pragma once

#include <re2/re2.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pkg/base/stream.h"
#include "pkg/base/time.h"
#include "pkg/problemreport/decoder.h"

namespace korvel::problemreport {

class Policy {
 public:
  virtual ~Policy() = default;
  // r reads the candidate from its start; the policy may leave it anywhere.
  virtual void Process(const std::string& path, base::Reader& r) = 0;
  // The selected paths, in the policy's order.
  virtual std::vector<std::string> Result() = 0;
};

// Every file, in processing order; never reads a file.
class allFilesPolicy : public Policy {
 public:
  void Process(const std::string& path, base::Reader& r) override;
  std::vector<std::string> Result() override { return paths_; }

 private:
  std::vector<std::string> paths_;
};
std::unique_ptr<allFilesPolicy> newAllFilesPolicy();

// The first `count` files ordered by the unsigned 32-bit number that group 1 of pathRe
// captures; files whose group is empty (number -1) come first, ties in processing order.
// Files that pathRe does not match, or whose number does not parse, are skipped.
class latestFilenameNumberPolicy : public Policy {
 public:
  explicit latestFilenameNumberPolicy(std::shared_ptr<const RE2> path_re)
      : pathRe_(std::move(path_re)) {}
  latestFilenameNumberPolicy& WithCount(uint64_t count) {
    count_ = count;
    return *this;
  }
  void Process(const std::string& path, base::Reader& r) override;
  std::vector<std::string> Result() override;

 private:
  std::shared_ptr<const RE2> pathRe_;
  uint64_t count_ = 0;
  std::vector<std::pair<std::string, int64_t>> files_;  // ascending number
};
std::unique_ptr<latestFilenameNumberPolicy> NewLatestFilenameNumberPolicy(
    std::shared_ptr<const RE2> path_re);

// The first `count` files ordered by the text that group 1 of pathRe captures, descending
// byte-wise; an empty group reads as "z", so the undated current file comes first.
class latestFilenameDatePolicy : public Policy {
 public:
  explicit latestFilenameDatePolicy(std::shared_ptr<const RE2> path_re)
      : pathRe_(std::move(path_re)) {}
  latestFilenameDatePolicy& WithCount(uint64_t count) {
    count_ = count;
    return *this;
  }
  void Process(const std::string& path, base::Reader& r) override;
  std::vector<std::string> Result() override;

 private:
  std::shared_ptr<const RE2> pathRe_;
  uint64_t count_ = 0;
  std::vector<std::pair<std::string, std::string>> files_;  // descending mark
};
std::unique_ptr<latestFilenameDatePolicy> NewLatestFilenameDatePolicy(
    std::shared_ptr<const RE2> path_re);

// The files whose span, from their first timestamp to their last modification, overlaps
// [timestamp - before, timestamp], ends included; in order of first timestamp. Compressed
// files are read through their decompression; binary logs (".blog") by their block header,
// other files by the text decoder (without one, only binary logs can be selected).
class ExactFileContentPolicy : public Policy {
 public:
  ExactFileContentPolicy(base::Time timestamp, TimestampDecoder ts_decoder)
      : timestamp_(timestamp.StripMono()), tsDecoder_(std::move(ts_decoder)) {}
  ExactFileContentPolicy& WithBefore(base::Duration before) {
    before_ = before;
    return *this;
  }
  // Only paths in which re finds a match are considered.
  ExactFileContentPolicy& WithRegexp(std::shared_ptr<const RE2> re) {
    regexp_ = std::move(re);
    return *this;
  }
  void Process(const std::string& path, base::Reader& r) override;
  std::vector<std::string> Result() override;

 private:
  struct span {
    std::string path;
    base::Time begin, end;
  };
  base::Time timestamp_;
  base::Duration before_{0};
  std::shared_ptr<const RE2> regexp_;
  TimestampDecoder tsDecoder_;
  std::vector<span> files_;  // ascending begin
};
std::unique_ptr<ExactFileContentPolicy> NewExactFileContentPolicy(base::Time timestamp,
                                                                  TimestampDecoder ts_decoder);

}  // namespace korvel::problemreport
