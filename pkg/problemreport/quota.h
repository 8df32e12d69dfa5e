// The quota accountant of a report store: counts the compressed bytes charged by every
// report of the store (finished and being written) against a limit, and when a charge would
// pass the limit asks its sweeper to free space by removing the oldest finished archives.
// Thread-safe: one mutex guards the count and the limit, and every removal of finished
// archives runs under it, so two reports never sweep or prune the same files at once.
#pragma once

#include <cstdint>
#include <mutex>

#include "pkg/base/error.h"

namespace korvel::problemreport {

class sweeper {
 public:
  virtual ~sweeper() = default;
  // Frees at least `want` bytes if it can; returns the bytes freed. Called under the
  // allocator's mutex.
  virtual int64_t sweep(int64_t want) = 0;
};

class sweepingAllocator {
 public:
  sweepingAllocator(sweeper& s, int64_t used) : sweeper_(s), used_(used < 0 ? 0 : used) {}

  // Charges n bytes; sweeps when the limit would be passed and fails with "store size limit
  // is exceeded", charging nothing, when the sweep freed fewer than n bytes.
  base::Error alloc(int64_t n);
  // Gives n bytes back; the count never goes below 0.
  void free(int64_t n);
  // 0 or less: no limit.
  void setLimit(int64_t limit);
  // Runs remove under the mutex and gives back the bytes it freed: remove(int64_t& freed)
  // returns an error, after adding to `freed` what it removed before the error.
  template <typename F>
  base::Error removeLocked(F&& remove) {
    std::lock_guard<std::mutex> l(mu_);
    int64_t freed = 0;
    base::Error err = remove(freed);
    freeLocked(freed);
    return err;
  }
  int64_t used() const;

 private:
  void freeLocked(int64_t n) { used_ = n >= used_ ? 0 : used_ - n; }

  sweeper& sweeper_;
  mutable std::mutex mu_;  // guards the members below
  int64_t used_;
  int64_t limit_ = 0;
};

}  // namespace korvel::problemreport
