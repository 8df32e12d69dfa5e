// Guard: runs a loop made by a builder, rebuilds and restarts it after asynchronous errors
// (at once when the instance ran at least the threshold, 1s, counted from its successful
// Start; else after the back-off), and ends, passing the error up on Error(), when a filter
// marks an error fatal or a restart fails. The built-in filter matches the context errors
// themselves (not wrapped ones). An instance that closes its error channel instead of
// sending counts as having failed with "guarded loop closed its error channel".
// A guard is a Loop, so guards nest. Start and Stop are called by the owner, one at a
// time; the supervising task starts and stops instances after the first. The settings
// (AsyncErrorThreshold, FatalAsyncErrors) are made before Start: changing them on a started
// guard (until its Stop) is a programming error and aborts.
#pragma once

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/loop/backoff_timer.h"
#include "pkg/loop/loop.h"

namespace korvel::loop {

class Guard : public Loop {
 public:
  Guard(std::shared_ptr<Builder> builder, base::Clock& clock);
  ~Guard() override;

  Guard& AsyncErrorThreshold(base::Duration d);
  Guard& FatalAsyncErrors(std::vector<ErrorFilter> filters);

  base::Chan<base::Error> Error() override;
  base::Error Start(const base::Context& ctx) override;
  void Stop() override;

 private:
  base::Error StartInstance();
  void StopInstance();
  void Run();
  // Offers the error that ends the guard, then leaves no instance behind.
  void Report(const base::Error& err);

  const std::shared_ptr<Builder> builder_;
  base::Clock& clock_;
  const logging::Entry log_;
  // Set while not started, read by the supervising task.
  base::Duration threshold_{0};
  std::vector<ErrorFilter> filters_;

  // Owned by whoever runs instances: the owner inside Start, then the supervising task.
  std::unique_ptr<Loop> loop_;
  BackoffTimer bt_;
  base::Time startTS_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  bool init_ = false;
  std::thread task_;

  mutable std::mutex mu_;  // guards errorch_ (read by Error() from other tasks)
  base::Chan<base::Error> errorch_;
};

std::unique_ptr<Guard> NewGuard(std::shared_ptr<Builder> builder,
                                base::Clock& clock = base::SystemClock());

// True for the context errors themselves, compared as values.
bool ContextErrorFilter(const base::Error& err);

}  // namespace korvel::loop
