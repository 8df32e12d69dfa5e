#include "pkg/base/select.h"

#include <random>

namespace korvel::base {

int Select::TryAll(size_t start) {
  size_t n = cases_.size();
  for (size_t i = 0; i < n; ++i) {
    size_t k = (start + i) % n;
    if (cases_[k].src != nullptr && cases_[k].try_take()) return static_cast<int>(k);
  }
  return -1;
}

int Select::Wait() {
  // A process-wide rotation would let the caller's own pattern of Selects pin the start.
  thread_local std::minstd_rand rng{std::random_device{}()};
  size_t start = cases_.empty() ? 0 : rng() % cases_.size();
  int k = TryAll(start);
  if (k < 0 && default_) {
    default_();
    return -1;
  }
  if (k < 0) {
    internal::Waiter w;
    for (auto& c : cases_) {
      if (c.src) c.src->AddWaiter(&w);
    }
    while ((k = TryAll(start)) < 0) w.Wait();
    // Leaving the other sources hands on any wake-up meant for them.
    for (auto& c : cases_) {
      if (c.src) c.src->RemoveWaiter(&w);
    }
  }
  cases_[k].run();
  return k;
}

}  // namespace korvel::base
