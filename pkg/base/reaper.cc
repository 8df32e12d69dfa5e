/*
 * Keeps adopted threads in a list under a mutex and joins them only after releasing it, so that a
 * thread slow to end does not hold up Pending or another Adopt.
 */
#include "pkg/base/reaper.h"

namespace korvel::base {

Reaper::~Reaper() {
  std::vector<Entry> all;
  {
    std::lock_guard<std::mutex> l(mu_);
    all.swap(entries_);
  }
  for (auto& e : all) {
    if (e.thread.joinable()) e.thread.join();
  }
}

void Reaper::Adopt(std::jthread t, Chan<Unit> done) {
  std::vector<Entry> finished;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->done.Drained()) {
        finished.push_back(std::move(*it));
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
    entries_.push_back(Entry{std::move(t), std::move(done)});
  }
  // Joined outside the lock; they have closed their channel, so they are about to end.
  for (auto& e : finished) e.thread.join();
}

size_t Reaper::Pending() const {
  std::lock_guard<std::mutex> l(mu_);
  return entries_.size();
}

Reaper& ProcessReaper() {
  // Built on the first call; its destructor joins what is left during static destruction at exit.
  static Reaper r;
  return r;
}

}  // namespace korvel::base
