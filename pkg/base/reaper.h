// Reaper: the owner of tasks that outlive the call that started them (an output handler
// that a cancelled script run stopped waiting for). Each adopted thread closes its done
// channel when it ends; the reaper joins finished threads whenever a new one is adopted,
// and every remaining one when it is destroyed, so no thread is ever detached. The
// process-wide reaper lives until exit. Thread-safe.
#pragma once

#include <mutex>
#include <thread>
#include <vector>

#include "pkg/base/chan.h"

namespace korvel::base {

class Reaper {
 public:
  Reaper() = default;
  ~Reaper();  // joins every adopted thread
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;

  // Takes t, which closes done when it ends. Several threads may share one done channel
  // that is closed once all of them have ended.
  void Adopt(std::jthread t, Chan<Unit> done);
  // Adopted threads that have not been joined yet.
  size_t Pending() const;

 private:
  struct Entry {
    std::jthread thread;
    Chan<Unit> done;
  };
  mutable std::mutex mu_;  // guards entries_
  std::vector<Entry> entries_;
};

// The process-wide reaper, joined at exit.
Reaper& ProcessReaper();

}  // namespace korvel::base
