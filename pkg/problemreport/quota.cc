#include "pkg/problemreport/quota.h"

namespace korvel::problemreport {

base::Error sweepingAllocator::alloc(int64_t n) {
  std::lock_guard<std::mutex> l(mu_);
  if (limit_ > 0 && used_ + n > limit_) {
    // Asked for the size of this write, not for the excess over the limit.
    int64_t freed = sweeper_.sweep(n);
    freeLocked(freed);
    if (freed < n) return base::New("store size limit is exceeded");
  }
  used_ += n;
  return nullptr;
}

void sweepingAllocator::free(int64_t n) {
  std::lock_guard<std::mutex> l(mu_);
  freeLocked(n);
}

void sweepingAllocator::setLimit(int64_t limit) {
  std::lock_guard<std::mutex> l(mu_);
  limit_ = limit;
}

int64_t sweepingAllocator::used() const {
  std::lock_guard<std::mutex> l(mu_);
  return used_;
}

}  // namespace korvel::problemreport
