#include "pkg/base/select.h"

#include <atomic>

namespace korvel::base {

int Select::TryAll() {
  static std::atomic<uint32_t> rotor{0};
  size_t n = cases_.size();
  if (n == 0) return -1;
  size_t start = rotor.fetch_add(1, std::memory_order_relaxed) % n;
  for (size_t i = 0; i < n; ++i) {
    size_t k = (start + i) % n;
    if (cases_[k].src != nullptr && cases_[k].try_take()) return static_cast<int>(k);
  }
  return -1;
}

int Select::Wait() {
  int k = TryAll();
  if (k < 0 && default_) {
    default_();
    return -1;
  }
  if (k < 0) {
    auto w = std::make_shared<Waiter>();
    for (auto& c : cases_) {
      if (c.src) c.src->AddWaiter(w);
    }
    while ((k = TryAll()) < 0) w->Wait();
    for (auto& c : cases_) {
      if (c.src) c.src->RemoveWaiter(w.get());
    }
  }
  cases_[k].run();
  return k;
}

}  // namespace korvel::base
