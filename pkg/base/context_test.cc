/*
 * Builds small context trees and checks which nodes end, with which error, and what holds at the
 * moment a cancel function returns. Deadlines run on a fake clock except in the last test, which
 * waits for a real timer. The threaded tests repeat many rounds to vary how cancels, waits and
 * child creation interleave.
 */
#include "pkg/base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "pkg/base/select.h"

namespace korvel::base {
namespace {

TEST(Context, BackgroundNeverEnds) {
  Context bg = Background();
  EXPECT_FALSE(bg.Err());
  EXPECT_TRUE(bg.Done().IsNull());
  EXPECT_FALSE(bg.Deadline());
}

TEST(Context, CancelPropagatesToDescendantsOnly) {
  auto [parent, cancelParent] = WithCancel(Background());
  auto [child, cancelChild] = WithCancel(parent);
  // A value node has no cancel state of its own but shares child's, so grand is registered
  // directly under child.
  Context valued = WithValue(child, &parent, std::string("v"));
  auto [grand, cancelGrand] = WithCancel(valued);
  cancelChild();
  EXPECT_FALSE(parent.Err());
  EXPECT_EQ(child.Err(), Canceled);
  EXPECT_EQ(valued.Err(), Canceled);
  EXPECT_EQ(grand.Err(), Canceled);
  EXPECT_TRUE(grand.Done().Drained());
  cancelParent();
  cancelGrand();
  EXPECT_EQ(parent.Err(), Canceled);
}

TEST(Context, ChildOfEndedParentStartsEnded) {
  auto [parent, cancel] = WithCancel(Background());
  cancel();
  // The parent's error is already set, so the new child is cancelled with it before WithCancel
  // returns.
  auto [child, c2] = WithCancel(parent);
  EXPECT_EQ(child.Err(), Canceled);
  c2();
}

TEST(Context, Values) {
  // Keys are compared by address, so two variables with the same value are still distinct keys.
  static const int k1 = 0, k2 = 0;
  Context c = WithValue(WithValue(Background(), &k1, 1), &k2, std::string("two"));
  ASSERT_NE(c.Value(&k1), nullptr);
  EXPECT_EQ(std::any_cast<int>(*c.Value(&k1)), 1);
  EXPECT_EQ(std::any_cast<std::string>(*c.Value(&k2)), "two");
  // Lookup walks from the newest node to the root, so 5 hides the 1 stored further up.
  Context shadow = WithValue(c, &k1, 5);
  EXPECT_EQ(std::any_cast<int>(*shadow.Value(&k1)), 5);
  EXPECT_EQ(Background().Value(&k1), nullptr);
}

TEST(Context, DeadlineOnFakeClock) {
  FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Background(), 5s, clock);
  ASSERT_TRUE(ctx.Deadline());
  EXPECT_EQ(*ctx.Deadline(), clock.Now() + 5s);
  clock.Advance(4s);
  EXPECT_FALSE(ctx.Err());
  // This reaches 4s + 1s = 5s, and the deadline function runs inside Advance, so Err can be read
  // without waiting.
  clock.Advance(1s);
  EXPECT_EQ(ctx.Err(), DeadlineExceeded);
  // A later, longer deadline under an earlier one keeps the earlier.
  auto [inner, c2] = WithTimeout(ctx, 1h, clock);
  EXPECT_EQ(inner.Err(), DeadlineExceeded);
  cancel();
  c2();
}

TEST(Context, CancelStopsDeadlineTimer) {
  FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Background(), 5s, clock);
  EXPECT_EQ(clock.Armed(), 1u);
  cancel();
  EXPECT_EQ(clock.Armed(), 0u);
  EXPECT_EQ(ctx.Err(), Canceled);
}

TEST(Context, ConcurrentCancelAndWait) {
  for (int i = 0; i < 50; ++i) {
    auto [root, cancel] = WithCancel(Background());
    std::vector<std::thread> ts;
    for (int k = 0; k < 4; ++k) {
      // The child may be created before or after the root is cancelled; both ways must end it, or
      // the wait below would hang.
      ts.emplace_back([r = root] {
        auto [c, cc] = WithCancel(r);
        bool done = false;
        Select().Done(c, [&] { done = true; }).Wait();
        EXPECT_TRUE(done);
        cc();
      });
    }
    cancel();
    for (auto& t : ts) t.join();
  }
}

// Whichever cancel returns, and whenever: its context and every descendant have ended, even
// while another thread is still cancelling the same tree.
TEST(Context, EveryCancelReturnsWithItsWholeSubtreeEnded) {
  struct Node {
    Context ctx;
    CancelFunc cancel;
    // Children are kept as indices into the vector, which stay valid when push_back moves the
    // nodes.
    std::vector<size_t> kids;
  };
  auto subtree_ended = [](const std::vector<Node>& t, size_t i) {
    for (std::vector<size_t> todo{i}; !todo.empty();) {
      const Node& n = t[todo.back()];
      todo.pop_back();
      if (!n.ctx.Err() || !n.ctx.Done().Drained()) return false;
      todo.insert(todo.end(), n.kids.begin(), n.kids.end());
    }
    return true;
  };
  // Two threads cancel the root and one cancels an inner node, all at once.
  const size_t kCancelled[] = {0, 0, 1};
  std::atomic<int> open{0};
  for (int round = 0; round < 2000; ++round) {
    std::vector<Node> t;
    auto [root, cancel] = WithCancel(Background());
    t.push_back({root, cancel, {}});
    for (size_t i = 0; i < 4; ++i) {  // a root, 3 children, 9 grandchildren
      for (int k = 0; k < 3 && t.size() < 13; ++k) {
        auto [c, cc] = WithCancel(t[i].ctx);
        t[i].kids.push_back(t.size());
        t.push_back({c, cc, {}});
      }
    }
    std::latch go(std::size(kCancelled));
    std::vector<std::thread> ts;
    for (size_t i : kCancelled) {
      ts.emplace_back([&, i] {
        go.arrive_and_wait();
        t[i].cancel();
        // Checked straight after this thread's own cancel, while the others may still be running.
        // After the joins the whole tree has ended anyway, so a call that returned too early would
        // go unnoticed.
        if (!subtree_ended(t, i)) ++open;
      });
    }
    for (auto& th : ts) th.join();
  }
  EXPECT_EQ(open, 0);
}

TEST(Context, RealTimeout) {
  auto [ctx, cancel] = WithTimeout(Background(), 20ms);
  bool done = false;
  Select().Done(ctx, [&] { done = true; }).Wait();
  EXPECT_TRUE(done);
  EXPECT_EQ(ctx.Err(), DeadlineExceeded);
  cancel();
}

}  // namespace
}  // namespace korvel::base
