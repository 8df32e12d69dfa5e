// The directory of a report store and the names in it. Finished archives are named by the
// finished prefix ("report-" unless changed), the local creation time (YYYYmmddTHHMMSS), a
// random number and ".tgz"; an archive being written has the same name behind a "." (the
// unfinished prefix), so nothing reads it as finished before it is complete. The directory
// is the quota's sweeper: it frees space by removing the oldest finished archives, and it
// keeps only the newest three. It never touches unfinished archives except in cleanup.
// Thread-safe; the removing operations are run under the quota's mutex by their callers.
#pragma once

#include <time.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/problemreport/os_file.h"
#include "pkg/problemreport/quota.h"

namespace korvel::problemreport {

inline constexpr size_t kKeepArchives = 3;

class directory : public sweeper {
 public:
  explicit directory(std::string path) : path_(std::move(path)) {}

  const std::string& path() const { return path_; }
  // The finished prefix; the unfinished one is "." followed by it.
  void setPrefix(std::string prefix);
  std::string prefix() const;
  std::string tmpPrefix() const { return "." + prefix(); }

  struct entry {
    std::string name;
    int64_t size;
    struct timespec mtime;
  };

  // A new unfinished archive, created exclusively with mode 0600, open for reading and
  // writing.
  base::Result<std::unique_ptr<OSFile>> create() const;
  // Renames the file at path to its name without the leading ".".
  base::Error complete(const std::string& path) const;
  // The finished archives (entries sorted by name, metadata without following links). An
  // entry that vanished since the listing is left out; other errors fail the listing.
  base::Result<std::vector<entry>> enumerate() const;
  int64_t getUsage() const;
  // Removes the oldest finished archives until `want` bytes are freed; returns the bytes.
  int64_t sweep(int64_t want) override;
  // Removes the oldest finished archives beyond the newest three, adding their sizes to
  // freed; the first removal error stops it.
  base::Error cleanOld(int64_t& freed) const;
  // Removes every unfinished archive of the current prefix; errors are ignored.
  void cleanup() const;
  base::Error deleteFile(const std::string& path) const;
  base::Error sync() const;

 private:
  const std::string path_;
  mutable std::mutex mu_;  // guards prefix_
  std::string prefix_ = "report-";
};

}  // namespace korvel::problemreport
