// BackoffTimer: the system's one exponential back-off. Waits of 10ms doubling while below
// 10s (so 10.24s occurs once), then 10s for ever; Reset starts again at 10ms. Used by one
// task at a time (its owner); holds no lock. A default-made timer is ready for use.
#pragma once

#include <memory>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/logging/logger.h"

namespace korvel::loop {

class BackoffTimer {
 public:
  explicit BackoffTimer(base::Clock& clock = base::SystemClock()) : clock_(&clock) {}

  // Arms the timer for the next back-off; the context names the parent in the log.
  void Start(const base::Context& ctx);
  // Disarms a pending timer and discards a fire nobody took; the back-off is kept.
  void Stop();
  // Waits for the timer or for done; true when the timer fired. When done comes first the
  // timer is dropped (the next Start makes a new one).
  bool Wait(const base::Chan<base::Unit>& done);
  // The next Start waits 10ms again.
  void Reset() { duration_ = base::Duration::zero(); }
  // The fire channel; the null channel (never ready) while no timer exists.
  base::Chan<base::Time> Chan() const { return timer_ ? timer_->C() : base::Chan<base::Time>(); }
  base::Duration LastDuration() const { return duration_; }

 private:
  base::Clock* clock_;
  std::unique_ptr<base::Timer> timer_;
  base::Duration duration_{0};
  logging::Entry log_;
};

}  // namespace korvel::loop
