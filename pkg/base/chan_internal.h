// Internals of Chan, Select and Context waits: not for callers outside pkg/base.
//
// A blocked party owns one Waiter (on its own stack). A source registers it under the
// source's lock and notifies it only while holding that lock; the party unregisters it under
// the same lock before it returns, so a Waiter never outlives a source's use of it.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

namespace korvel::base {

class Context;

namespace internal {

class Waiter {
 public:
  // Wakes the party; a notification that comes before its Wait is kept.
  void Notify() {
    std::lock_guard<std::mutex> l(mu_);
    notified_ = true;
    cv_.notify_one();
  }
  // Notify, unless a notification is already pending; true when this one woke the party.
  // A source that wakes one party per value skips those already woken for another value.
  bool NotifyIfIdle() {
    std::lock_guard<std::mutex> l(mu_);
    if (notified_) return false;
    notified_ = true;
    cv_.notify_one();
    return true;
  }
  void Wait() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return notified_; });
    notified_ = false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool notified_ = false;
};

// What Select needs of a receive source. RemoveWaiter passes a pending wake-up on to the
// next waiter when the source is still ready, because the removed one may have been woken
// for a value it then left untaken.
class RecvSource {
 public:
  virtual ~RecvSource() = default;
  virtual void AddWaiter(Waiter* w) = 0;
  virtual void RemoveWaiter(Waiter* w) = 0;
};

// Reaches a channel's receive source (defined after Chan in chan.h).
struct ChanAccess;

// Waits until `ready` holds or ctx ends (a null ctx never ends); `ready` is asked first.
// Defined in context.cc to break the include cycle.
void WaitWithContext(const Context* ctx, Waiter& w, const std::function<bool()>& ready);

}  // namespace internal
}  // namespace korvel::base
