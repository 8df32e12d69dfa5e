// LocalStore: a directory of finished problem-report archives (gzip-compressed tar files)
// kept under a size quota, and Report, one archive being built in it. Members are streamed
// into the archive as they are added; finalising closes it, syncs it, pushes it to the
// store's registry (if any) while it is still hidden, then gives it its finished name and
// keeps only the three newest archives of the store's prefix. The quota counts compressed
// bytes of all reports of the store, charged before they are written; an archive that
// would pass it first sweeps the oldest finished archives.
//
// Threads: SetQuota, Close and reports of one store may run on different tasks at once; a
// Report is used by one task at a time. SetFilePrefix must not run while another task
// builds or finalises a report of the same store: the handler lock (LockHandler) is how
// the users of a store that switches prefixes keep to that. The store never creates its
// directory. Nothing here logs; errors are returned.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/problemreport/directory.h"
#include "pkg/problemreport/file.h"
#include "pkg/problemreport/quota.h"
#include "pkg/problemreport/registry.h"

namespace korvel::problemreport {

struct LocalStoreOps {
  std::shared_ptr<Registry> registry;  // absent: archives are only kept
  base::Context ctx;                   // passed to every Push; Background unless given
};
using LocalStoreOption = std::function<void(LocalStoreOps&)>;

LocalStoreOption WithRegistry(std::shared_ptr<Registry> registry);
LocalStoreOption WithContext(base::Context ctx);

class report;

class LocalStore {
 public:
  LocalStore(const LocalStore&) = delete;
  LocalStore& operator=(const LocalStore&) = delete;

  // The limit in bytes; 0 or less: no limit.
  void SetQuota(int64_t limit);
  // Finished archives are named with prefix, unfinished ones with "." and prefix, from now
  // on for every naming, completion, enumeration, sweep, cleanup and keep-three rule.
  void SetFilePrefix(std::string prefix);
  // Removes the unfinished archives of the current prefix; errors are ignored.
  void Close();
  // Serialises the users that switch the file prefix and build a report under it.
  [[nodiscard]] std::unique_lock<std::mutex> LockHandler() {
    return std::unique_lock<std::mutex>(handlerMu_);
  }

  int64_t UsedForTest() const { return allocator_.used(); }

 private:
  friend class report;
  friend std::shared_ptr<LocalStore> NewLocalStore(std::string path,
                                                   std::vector<LocalStoreOption> opts);
  LocalStore(std::string path, LocalStoreOps ops);

  const LocalStoreOps ops_;
  directory dir_;
  sweepingAllocator allocator_;  // its sweeper is dir_
  std::mutex handlerMu_;
};

// Never fails: takes the finished archives ("report-") found now as the used quota and
// removes the unfinished ones (".report-").
std::shared_ptr<LocalStore> NewLocalStore(std::string path,
                                          std::vector<LocalStoreOption> opts = {});

class Report {
 public:
  virtual ~Report() = default;
  // Appends f as one member (the caller closes f). The archive file is created by the first
  // call; a failed creation leaves the report empty, so a later Add tries again.
  virtual base::Error Add(File& f) = 0;
  // Completes the report; "report is already finalized" the second time.
  virtual base::Error Finalize() = 0;
};

// An empty report of the store: nothing touches the disk until the first Add.
std::unique_ptr<Report> NewReport(std::shared_ptr<LocalStore> store);

}  // namespace korvel::problemreport
