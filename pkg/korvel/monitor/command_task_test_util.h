// Helpers for the tests of components built on commandTask: a real-time deadline for every
// wait, so a hang fails instead of stalling, and running work on a thread under one.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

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

// Sends from `senders` threads at once; sender s calls send(node) for the nodes "n<k>",
// k from s*nodes to (s+1)*nodes-1, in order. A sender that waits fails the test.
inline void SendConcurrently(int senders, int nodes,
                             const std::function<void(const std::string&)>& send) {
  Within(
      [&] {
        std::vector<std::thread> ts;
        for (int s = 0; s < senders; ++s) {
          ts.emplace_back([&, s] {
            for (int i = 0; i < nodes; ++i) send("n" + std::to_string(s * nodes + i));
          });
        }
        for (auto& t : ts) t.join();
      },
      "sending");
}

// Stops c while a sender is in the middle of its commands (send(i) for i below 20000):
// Stop returns with the task joined, and the stopped component takes no command.
template <typename Component>
void StopWhileSending(Component& c, const std::function<void(int)>& send) {
  base::Chan<base::Unit> sending(0);
  std::thread sender([&] {
    for (int i = 0; i < 20000; ++i) {
      send(i);
      if (i == 0) sending.Close();
    }
  });
  sending.Recv(Deadline().ctx());
  Within([&] { c.Stop(); }, "Stop");
  EXPECT_FALSE(c.SyncForTest(Deadline().ctx())) << "a stopped component takes no command";
  sender.join();
}

}  // namespace korvel::monitor::testing
