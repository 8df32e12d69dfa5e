// Wait tables: turn a completion on the library's thread into the wake-up of the task that
// waits for it. A table maps the address of a library object to at most one WaitEvent;
// Wakeup removes the entry and closes the event's signal. The table's lock is held only
// for one update, so the library's thread never waits for a task. Thread-safe.
// Programming errors (a second event for a key, a wake-up without event) abort.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "pkg/base/chan.h"

namespace korvel::qel_io::utils {

// Prints the programming-error message and aborts.
[[noreturn]] void Panic(std::string_view message);

class WaitEvent {
 public:
  explicit WaitEvent(uintptr_t key) : key_(key) {}
  // Blocks until the event is signalled.
  void Wait() const { signalled_.Recv(); }
  // The signal, for a multi-way wait: closed on wake-up.
  base::Chan<base::Unit> WaitChan() const { return signalled_; }
  uintptr_t Key() const { return key_; }

 private:
  friend class WaitCluster;
  const uintptr_t key_;
  base::Chan<base::Unit> signalled_{0};
};

class WaitCluster {
 public:
  // Registers a new event under key; aborts with "Wait event already exists" when one is.
  std::shared_ptr<WaitEvent> NewEvent(const void* key);
  // Wakes and removes the event of key; aborts with "Wait event not found" when none is.
  void Wakeup(const void* key);

 private:
  std::mutex lock_;  // guards dir_
  std::unordered_map<uintptr_t, std::shared_ptr<WaitEvent>> dir_;
};

std::unique_ptr<WaitCluster> NewWaitCluster();

}  // namespace korvel::qel_io::utils
