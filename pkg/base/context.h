// Context: cancellation, deadlines and request-scoped values, passed down the task tree.
// Cancelling a context cancels its descendants; Done() is a channel closed at the end, so
// it can take part in a Select. Background() never ends. Thread-safe.
//
// A cancel function may be called from any thread, any number of times. Every call, also
// one that loses a race with another canceller or with the deadline, returns only when the
// context's Err() is set, its Done() is closed and every descendant has been cancelled.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "pkg/base/chan.h"
#include "pkg/base/clock.h"
#include "pkg/base/error.h"
#include "pkg/base/time.h"

namespace korvel::base {

using CancelFunc = std::function<void()>;

namespace internal {
struct ContextAccess;
}

class Context {
 public:
  Context();  // Background

  // Closed when the context ends; the null channel for a context that cannot end.
  Chan<Unit> Done() const;
  // Null while running; Canceled or DeadlineExceeded (the sentinels themselves) after.
  Error Err() const;
  std::optional<Time> Deadline() const;
  // The value stored under key by the nearest WithValue, or null.
  const std::any* Value(const void* key) const;

 private:
  friend struct internal::ContextAccess;  // the constructors below, in context.cc
  struct Node;
  explicit Context(std::shared_ptr<const Node> n) : n_(std::move(n)) {}

  std::shared_ptr<const Node> n_;
};

Context Background();
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Time deadline,
                                            Clock& clock = SystemClock());
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d,
                                           Clock& clock = SystemClock());
Context WithValue(const Context& parent, const void* key, std::any value);

// Sleeps for d on the clock or until ctx ends; false when ctx ended first.
bool SleepContext(const Context& ctx, Duration d, Clock& clock = SystemClock());

}  // namespace korvel::base
