/*
 * Drives a MainLoop over a test store, with the test's thread in the UI thread's part. Wake-ups
 * arrive through wakes_, StepUntil answers each with a Step, and RecordingScreen keeps the drawn
 * screens as text for the checks.
 */
#include "pkg/korvel/commandline/top/main_loop.h"

#include <gtest/gtest.h>

#include "pkg/korvel/commandline/stat/test_fixture.h"

namespace korvel::top {
namespace {

using namespace std::chrono_literals;
using stat::testing::kBg;

// Records every screen drawn; used on the test's thread, which plays the UI thread.
class RecordingScreen : public Screen {
 public:
  std::pair<int, int> Size() override { return {50, 100}; }
  void Draw(const std::vector<Widget>& ws, int, int) override { draws.push_back(ToString(ws)); }
  std::vector<std::string> draws;
};

class MainLoopTest : public ::testing::Test {
 protected:
  MainLoopTest() {
    auto c = globalstate::NewCluster();
    c.Nodes["n1"] = globalstate::NewNodeBuilder().Address("10.0.0.1").Build();
    store_.State(c);
    store_.Heartbeat(stat::testing::HeartbeatKey("n1"));
  }

  // Plays the UI thread: waits for wake-ups and steps the loop until `done` holds or the loop
  // ends; false when the loop ended.
  bool StepUntil(const std::function<bool()>& done) {
    auto [ctx, cancel] = base::WithTimeout(kBg, 10s);
    bool running = true;
    // The condition is tested before each receive, so one that already holds needs no wake-up. The
    // single deadline covers all rounds.
    while (running && !done()) {
      if (!wakes_.Recv(ctx)) {
        ADD_FAILURE() << "no wake-up before the deadline";
        break;
      }
      running = loop_.Step();
    }
    cancel();
    return running;
  }
  bool Drawn(std::string_view text) {
    // Looks at the newest screen alone; text left on an earlier one does not count.
    return !screen_.draws.empty() && screen_.draws.back().find(text) != std::string::npos;
  }

  stat::testing::Store store_{"n1", "10.0.0.1", "alpha", "n1"};
  RecordingScreen screen_;
  // One slot is enough: a wake-up dropped because another is pending loses nothing, as one Step
  // drains the value queue.
  base::Chan<base::Unit> wakes_{1};
  // Declared last so that it is destroyed first: its destructor joins a thread that still uses
  // wakes_.
  MainLoop loop_{kBg, store_.kv, screen_, [this] { wakes_.TrySend(base::Unit{}); }};
};

TEST_F(MainLoopTest, ToggleBeforeTheFirstValueDrawsNothing) {
  loop_.Start();
  // Only Step takes values from the queue, so nothing is drawn here even if one is waiting. The
  // switch is kept for the first screen.
  loop_.Toggle(kNodeIds);
  EXPECT_TRUE(screen_.draws.empty());
  ASSERT_TRUE(StepUntil([&] { return !screen_.draws.empty(); }));
  EXPECT_TRUE(Drawn("NODE_ID"));
}

TEST_F(MainLoopTest, TogglesRedrawTheLastValue) {
  loop_.Start();
  ASSERT_TRUE(StepUntil([&] { return Drawn("Active"); }));
  const size_t before = screen_.draws.size();
  const std::string plain = screen_.draws.back();

  // This bit leaves the text unchanged, so the count of draws is what proves the redraw.
  loop_.Toggle(kRedraw);
  ASSERT_EQ(screen_.draws.size(), before + 1);
  EXPECT_EQ(screen_.draws.back(), plain);
  loop_.Toggle(kNodeIds);
  EXPECT_TRUE(Drawn("NODE_ID"));
  loop_.Toggle(kNodeIds);
  EXPECT_EQ(screen_.draws.back(), plain);
  loop_.Resize();
  EXPECT_EQ(screen_.draws.back(), plain);
}

TEST_F(MainLoopTest, CancelEndsTheLoop) {
  loop_.Start();
  loop_.Cancel();
  // The condition never holds, so false can come only from Step; a missed deadline returns true
  // and fails here.
  EXPECT_FALSE(StepUntil([] { return false; }));
  loop_.Stop();
}

TEST_F(MainLoopTest, FeedFailureEndsTheLoop) {
  loop_.Start();
  ASSERT_TRUE(StepUntil([&] { return !screen_.draws.empty(); }));
  // A state change drawn after the first value shows that the feed follows the store.
  auto c = globalstate::NewCluster();
  c.Nodes["n2"] = globalstate::NewNodeBuilder().Address("10.0.0.2").Build();
  store_.State(c);
  ASSERT_TRUE(StepUntil([&] { return Drawn("10.0.0.2"); }));
  store_.kv->InjectWatchError(base::New("watch lost"));
  EXPECT_FALSE(StepUntil([] { return false; }));
}

TEST_F(MainLoopTest, EndOfTheCommandContextEndsTheLoop) {
  auto [ctx, cancel] = base::WithCancel(kBg);
  // The fixture's loop_ stays unstarted, so the wake-ups come from this loop alone.
  MainLoop loop(ctx, store_.kv, screen_, [this] { wakes_.TrySend(base::Unit{}); });
  loop.Start();
  cancel();
  auto [dl, stop] = base::WithTimeout(kBg, 10s);
  bool running = true;
  while (running && wakes_.Recv(dl)) running = loop.Step();
  EXPECT_FALSE(running);
  stop();
}

}  // namespace
}  // namespace korvel::top
