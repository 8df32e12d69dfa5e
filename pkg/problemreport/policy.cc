/*
 * Ranks candidate files and returns the paths chosen for a report. Process inserts each accepted
 * file at its sorted place, so Result only has to cut or filter a list already in order. The two
 * name-based policies look at the path alone, while the content policy decodes a first timestamp
 * and pairs it with the file's modification time. A candidate that cannot be ranked is dropped
 * silently, so one bad file does not fail the collection.
 */
#include "pkg/problemreport/policy.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>

#include "pkg/base/text.h"
#include "pkg/problemreport/decompress.h"
#include "pkg/problemreport/os_file.h"

namespace korvel::problemreport {
namespace {

// Group 1 of the leftmost match of re in path; nullopt without a match or a group.
std::optional<std::string> Group1(const RE2& re, const std::string& path) {
  // A pattern without a group selects nothing, even where it matches.
  if (re.NumberOfCapturingGroups() < 1) return std::nullopt;
  re2::StringPiece groups[2];
  if (!re.Match(path, 0, path.size(), RE2::UNANCHORED, groups, 2)) return std::nullopt;
  return std::string(groups[1].data(), groups[1].size());
}

// An unsigned base-10 number that fits in 32 bits.
std::optional<int64_t> ParseUint32(const std::string& s) {
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    // Checked after each digit, so v stays far below the int64_t limit however long the input is:
    // 4294967295 passes, 4294967296 is refused.
    if (v > UINT32_MAX) return std::nullopt;
  }
  return v;
}

template <typename Entries>
std::vector<std::string> FirstPaths(const Entries& files, uint64_t count) {
  std::vector<std::string> out;
  for (size_t i = 0; i < files.size() && i < count; ++i) out.push_back(files[i].first);
  return out;
}

}  // namespace

void allFilesPolicy::Process(const std::string& path, base::Reader&) { paths_.push_back(path); }

std::unique_ptr<allFilesPolicy> newAllFilesPolicy() { return std::make_unique<allFilesPolicy>(); }

void latestFilenameNumberPolicy::Process(const std::string& path, base::Reader&) {
  auto g = Group1(*pathRe_, path);
  if (!g) return;
  int64_t number = -1;
  if (!g->empty()) {
    auto n = ParseUint32(*g);
    if (!n) return;
    number = *n;
  }
  // The strict comparison puts a new file after those with an equal number, which keeps ties in
  // processing order.
  auto at =
      std::find_if(files_.begin(), files_.end(), [&](const auto& e) { return e.second > number; });
  files_.insert(at, {path, number});
}

std::vector<std::string> latestFilenameNumberPolicy::Result() { return FirstPaths(files_, count_); }

std::unique_ptr<latestFilenameNumberPolicy> NewLatestFilenameNumberPolicy(
    std::shared_ptr<const RE2> path_re) {
  return std::make_unique<latestFilenameNumberPolicy>(std::move(path_re));
}

void latestFilenameDatePolicy::Process(const std::string& path, base::Reader&) {
  auto g = Group1(*pathRe_, path);
  if (!g) return;
  // "z" sorts above any digit, so an undated name precedes "20240305", which precedes "20240301".
  std::string mark = g->empty() ? "z" : *g;
  auto at =
      std::find_if(files_.begin(), files_.end(), [&](const auto& e) { return e.second < mark; });
  files_.insert(at, {path, std::move(mark)});
}

std::vector<std::string> latestFilenameDatePolicy::Result() { return FirstPaths(files_, count_); }

std::unique_ptr<latestFilenameDatePolicy> NewLatestFilenameDatePolicy(
    std::shared_ptr<const RE2> path_re) {
  return std::make_unique<latestFilenameDatePolicy>(std::move(path_re));
}

void ExactFileContentPolicy::Process(const std::string& path, base::Reader& r) {
  if (regexp_ && !RE2::PartialMatch(path, *regexp_)) return;
  auto d = makeDecompressor(path, r);
  if (!d) return;
  base::Result<base::Time> begin;
  // d->path, not path, decides the format: "g.blog.zst" has to count as a binary log once its
  // compression is taken off.
  if (base::HasSuffix(d->path, ".blog")) {
    begin = BlogDecoder(*d->stream);
  } else if (tsDecoder_) {
    begin = tsDecoder_(*d->stream);
  } else {
    return;
  }
  d->stream->Close();
  if (!begin) return;
  struct stat st {};
  // The end of the span is the modification time of the file as stored, compressed or not.
  if (::stat(path.c_str(), &st) != 0) return;
  span s{path, *begin, LocalTime(st.st_mtim)};
  auto at = std::find_if(files_.begin(), files_.end(),
                         [&](const span& e) { return e.begin.After(s.begin); });
  files_.insert(at, std::move(s));
}

std::vector<std::string> ExactFileContentPolicy::Result() {
  base::Time lower = timestamp_ - before_;
  std::vector<std::string> out;
  for (const auto& f : files_) {
    // Both ends count: with a window of 11:00 to 12:00, a file ending at 11:00 or beginning at
    // 12:00 is kept.
    if (!f.begin.After(timestamp_) && !f.end.Before(lower)) out.push_back(f.path);
  }
  return out;
}

std::unique_ptr<ExactFileContentPolicy> NewExactFileContentPolicy(base::Time timestamp,
                                                                  TimestampDecoder ts_decoder) {
  return std::make_unique<ExactFileContentPolicy>(timestamp, std::move(ts_decoder));
}

}  // namespace korvel::problemreport
