/*
 * Pairs a waiting task with a completion through the address of an object. NewEvent must come
 * before the operation that ends in Wakeup, because a Wakeup that finds no entry aborts the
 * process. An event serves one wake-up.
 */
#include "marlox-core/qel_io/utils/wait.h"

#include <cstdio>
#include <cstdlib>

namespace korvel::qel_io::utils {

void Panic(std::string_view message) {
  std::fprintf(stderr, "panic: %.*s\n", static_cast<int>(message.size()), message.data());
  std::abort();
}

std::shared_ptr<WaitEvent> WaitCluster::NewEvent(const void* key) {
  auto k = reinterpret_cast<uintptr_t>(key);
  auto ev = std::make_shared<WaitEvent>(k);
  bool existed = false;
  {
    std::lock_guard<std::mutex> l(lock_);
    auto [it, inserted] = dir_.try_emplace(k, ev);
    existed = !inserted;
    it->second = ev;
  }
  if (existed) Panic("Wait event already exists");
  return ev;
}

void WaitCluster::Wakeup(const void* key) {
  auto k = reinterpret_cast<uintptr_t>(key);
  std::shared_ptr<WaitEvent> ev;
  {
    std::lock_guard<std::mutex> l(lock_);
    auto it = dir_.find(k);
    if (it != dir_.end()) ev = it->second;
  }
  if (!ev) Panic("Wait event not found");
  if (ev->key_ != k) Panic("Wait event key mismatch");
  {
    std::lock_guard<std::mutex> l(lock_);
    dir_.erase(k);
  }
  // Closing after the erase lets the woken task register the same key again at once.
  ev->signalled_.Close();
}

std::unique_ptr<WaitCluster> NewWaitCluster() { return std::make_unique<WaitCluster>(); }

}  // namespace korvel::qel_io::utils
