#include "pkg/loop/backoff_timer.h"

#include "pkg/base/select.h"
#include "pkg/logging/component.h"

namespace korvel::loop {

using namespace std::chrono_literals;

void BackoffTimer::Start(const base::Context& ctx) {
  log_ = logging::SetParent(logging::NewComponent("backoff_timer", this), ctx);
  if (duration_ == base::Duration::zero()) {
    duration_ = 10ms;
  } else if (duration_ < 10s) {
    duration_ *= 2;
  } else {
    duration_ = 10s;
  }
  if (timer_) {
    timer_->Reset(duration_);
  } else {
    timer_ = clock_->NewTimer(duration_);
  }
  log_.WithField("timeout", duration_).Debug("start");
}

void BackoffTimer::Stop() {
  if (!timer_) return;
  if (timer_->Stop()) log_.Debug("stop");
}

bool BackoffTimer::Wait(const base::Chan<base::Unit>& done) {
  bool fired = false;
  base::Select()
      .Recv(Chan(), [&](std::optional<base::Time>) { fired = true; })
      .Recv(done, [](std::optional<base::Unit>) {})
      .Wait();
  if (fired) {
    log_.WithField("timeout", duration_).Debug("expired after timeout");
  } else if (timer_) {
    timer_->Stop();
    timer_.reset();
  }
  return fired;
}

}  // namespace korvel::loop
