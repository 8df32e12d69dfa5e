// Helpers for the tests of components built on commandTask: a real-time deadline for every
// wait, so a hang fails instead of stalling, and running work on a thread under one.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <thread>

#include "pkg/base/context.h"

namespace korvel::monitor::testing {

using namespace std::chrono_literals;

inline constexpr base::Duration kDeadline = 20s;

// A context that ends kDeadline from now (real time).
class Deadline {
 public:
  Deadline() {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kDeadline);
    ctx_ = ctx;
    cancel_ = cancel;
  }
  ~Deadline() { cancel_(); }
  const base::Context& ctx() const { return ctx_; }

 private:
  base::Context ctx_;
  base::CancelFunc cancel_;
};

// The component took every command and expiry so far and has nothing left to deliver.
template <typename Component>
::testing::AssertionResult Quiet(const Component& c) {
  if (c.SyncForTest(Deadline().ctx())) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "a delivery nobody expected is waiting";
}

// Runs f on a thread of its own and waits for it; a hang aborts the test binary.
inline void Within(const std::function<void()>& f, const char* what) {
  base::Chan<base::Unit> done(0);
  std::thread t([&] {
    f();
    done.Close();
  });
  done.Recv(Deadline().ctx());
  if (!done.Drained()) {
    ADD_FAILURE() << what << " did not return in time";
    std::abort();
  }
  t.join();
}

}  // namespace korvel::monitor::testing
