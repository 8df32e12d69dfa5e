// WaitGroup: counts running tasks; Wait returns when the count is zero. Thread-safe.
#pragma once

#include <condition_variable>
#include <cstdlib>
#include <mutex>

namespace korvel::base {

class WaitGroup {
 public:
  void Add(int n) {
    std::lock_guard<std::mutex> l(mu_);
    count_ += n;
    if (count_ < 0) std::abort();  // more Done than Add: a broken invariant
    if (count_ == 0) cv_.notify_all();
  }
  void Done() { Add(-1); }
  void Wait() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return count_ == 0; });
  }
  int Count() const {
    std::lock_guard<std::mutex> l(mu_);
    return count_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

}  // namespace korvel::base
