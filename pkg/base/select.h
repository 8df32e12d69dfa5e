// Select: waits for the first ready case among channel receives, context ends (a context's
// Done channel), timers (their channels) and an optional default, then runs that case's
// handler alone. When several are ready, each Wait starts its search at a random case (from
// a per-thread generator), so no ready case starves whatever else the caller does between
// Waits. Null channels never become ready. A Select object is used by one thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "pkg/base/chan.h"
#include "pkg/base/context.h"

namespace korvel::base {

class Select {
 public:
  // The handler gets the value, or nullopt when the channel is closed and drained.
  template <typename T, typename F>
  Select& Recv(const Chan<T>& ch, F&& handler) {
    auto slot = std::make_shared<std::optional<T>>();
    cases_.push_back(Case{
        ch.Source(),
        [ch, slot]() {
          auto r = ch.TryTake();
          if (r.kind == Chan<T>::Taken::kNone) return false;
          *slot = std::move(r.value);
          return true;
        },
        [slot, h = std::function<void(std::optional<T>)>(std::forward<F>(handler))]() {
          h(std::move(*slot));
        }});
    return *this;
  }
  // Ready when ctx ends.
  template <typename F>
  Select& Done(const Context& ctx, F&& handler) {
    return Recv(ctx.Done(), [h = std::function<void()>(std::forward<F>(handler))](
                                std::optional<Unit>) { h(); });
  }
  template <typename F>
  Select& Default(F&& handler) {
    default_ = std::function<void()>(std::forward<F>(handler));
    return *this;
  }

  // Runs exactly one handler; returns the index of the case taken in the order they were
  // added, or -1 for the default. With no cases and no default it blocks for ever.
  int Wait();

 private:
  struct Case {
    internal::RecvSource* src;  // null for a null channel
    std::function<bool()> try_take;
    std::function<void()> run;
  };
  // Tries every case once from `start`; the index taken, or -1.
  int TryAll(size_t start);

  std::vector<Case> cases_;
  std::function<void()> default_;
};

}  // namespace korvel::base
