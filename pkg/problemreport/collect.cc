/*
 * Expands glob patterns and turns the matches into open files that a policy has chosen. Each path
 * is opened once, checked to be a regular file, shown to the policy and kept as a candidate; after
 * the last one the policy is asked for its result. Candidates named there are rewound and moved
 * into the output, while the others close with the candidate list. Patterns are handled one after
 * another, each with its own policy.
 */
#include "pkg/problemreport/collect.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "pkg/problemreport/os_file.h"

namespace korvel::problemreport {
namespace {

// glob(3) reads a malformed pattern as literal text; refuse it instead.
bool WellFormed(const std::string& p) {
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\\') {
      if (++i == p.size()) return false;
      // The escaped character is skipped, so "\[" opens no class.
      continue;
    }
    if (p[i] != '[') continue;
    size_t j = i + 1;
    if (j < p.size() && (p[j] == '!' || p[j] == '^')) ++j;
    if (j < p.size() && p[j] == ']') ++j;  // a leading ']' is a member
    while (j < p.size() && p[j] != ']') {
      if (p[j] == '/') return false;
      if (p[j] == '[' && j + 1 < p.size() &&
          (p[j + 1] == ':' || p[j + 1] == '.' || p[j + 1] == '=')) {
        // The "]" that ends a named class must not end the bracket. In "[[:alpha:]" the search
        // finds ":]" at 8, j becomes 10, the pattern's length, and the bracket counts as unclosed.
        std::string close = {p[j + 1], ']'};
        size_t end = p.find(close, j + 2);
        if (end == std::string::npos) return false;
        j = end + 2;
        continue;
      }
      // This can carry j one past the end, as for "[\", so the test after the loop is >= and not
      // ==.
      if (p[j] == '\\') ++j;
      ++j;
    }
    if (j >= p.size()) return false;
    i = j;
  }
  return true;
}

struct candidate {
  std::string path;
  std::unique_ptr<OSFile> file;
};

}  // namespace

base::Result<std::vector<std::string>> Glob(const std::string& pattern) {
  if (!WellFormed(pattern)) return base::Unexpected(base::New("syntax error in pattern"));
  glob_t g{};
  // GLOB_NOSORT: glob(3) sorts by locale; the order here is byte-wise.
  int rc = ::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &g);
  std::vector<std::string> out;
  if (rc == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  }
  globfree(&g);
  // A pattern that matches nothing also gives a non-zero rc, but it falls through to an empty
  // list.
  if (rc == GLOB_NOSPACE) return base::Unexpected(base::New("glob: out of memory"));
  std::sort(out.begin(), out.end());
  return out;
}

base::Result<std::vector<File>> CollectGroup(const std::string& pattern, Policy& policy) {
  auto matches = Glob(pattern);
  if (!matches) return base::Unexpected(matches.error());
  std::vector<candidate> cands;
  for (auto& path : *matches) {
    // Non-blocking: opening a FIFO must not wait for a writer.
    auto f = OSFile::Open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!f) continue;
    auto st = (*f)->Stat();
    if (!st || !S_ISREG(st->st_mode)) continue;
    policy.Process(path, **f);
    cands.push_back({path, std::move(*f)});
  }
  std::vector<std::string> selected = policy.Result();
  // Pairs each selected entry with at most one candidate, so a path listed twice is used up one
  // entry at a time. Walking the candidates outside and the selection inside keeps match order.
  std::vector<bool> taken(selected.size(), false);
  std::vector<File> out;
  for (auto& c : cands) {
    size_t i = 0;
    while (i < selected.size() && (taken[i] || selected[i] != c.path)) ++i;
    if (i == selected.size()) continue;  // c.file closes as it goes out of scope
    taken[i] = true;
    // The policy may have moved the position while reading the content.
    if (!c.file->Seek(0, base::Whence::kStart)) continue;
    auto st = c.file->Stat();
    if (!st) continue;
    out.push_back(NewFile(c.path, st->st_size, LocalTime(st->st_mtim), LocalTime(st->st_ctim),
                          LocalTime(st->st_atim), std::move(c.file)));
  }
  return out;
}

base::Result<std::vector<File>> Collect(const std::vector<std::string>& patterns) {
  std::vector<File> out;
  for (const auto& p : patterns) {
    // A fresh policy keeps one pattern's files out of the next one's result.
    auto policy = newAllFilesPolicy();
    auto files = CollectGroup(p, *policy);
    if (!files) return base::Unexpected(files.error());  // out closes what it holds
    for (auto& f : *files) out.push_back(std::move(f));
  }
  return out;
}

}  // namespace korvel::problemreport
