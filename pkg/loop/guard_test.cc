#include "pkg/loop/guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "pkg/logging/capture.h"

namespace korvel::loop {
namespace {

using namespace std::chrono_literals;

// A loop whose failures the test injects; Start can be made to fail.
class TestLoop : public Loop {
 public:
  TestLoop(base::Error start_err, std::atomic<int>* stops, base::Chan<TestLoop*> started,
           std::function<void()> on_start)
      : start_err_(std::move(start_err)),
        stops_(stops),
        started_(started),
        on_start_(std::move(on_start)) {}
  // The guard asks for the error channel once it has taken the instance up (its start time
  // noted), so the test learns of the instance then and may move the clock.
  base::Chan<base::Error> Error() override {
    if (!announced_.exchange(true)) started_.Send(this);
    return errors;
  }
  base::Error Start(const base::Context&) override {
    if (on_start_) on_start_();
    return start_err_;
  }
  void Stop() override { ++*stops_; }
  base::Chan<base::Error> errors{1};

 private:
  base::Error start_err_;
  std::atomic<int>* stops_;
  base::Chan<TestLoop*> started_;
  std::function<void()> on_start_;
  std::atomic<bool> announced_{false};
};

// Hands every started instance to the test, in order.
class TestBuilder : public Builder {
 public:
  std::unique_ptr<Loop> Build() override {
    base::Error err;
    {
      std::lock_guard<std::mutex> l(mu);
      ++built;
      if (!start_errors.empty()) {
        err = start_errors.front();
        start_errors.erase(start_errors.begin());
      }
    }
    return std::make_unique<TestLoop>(err, &stops, started, on_start);
  }
  std::mutex mu;
  int built = 0;
  std::vector<base::Error> start_errors;  // consumed by successive Builds; null = success
  std::atomic<int> stops{0};              // instances are destroyed once stopped
  base::Chan<TestLoop*> started{16};
  std::function<void()> on_start;  // runs inside every instance's Start
};

struct GuardTest : ::testing::Test {
  base::FakeClock clock;
  std::shared_ptr<TestBuilder> builder = std::make_shared<TestBuilder>();
  std::unique_ptr<Guard> guard = NewGuard(builder, clock);

  TestLoop* NextInstance() { return *builder->started.Recv(); }
  // Fails the instance and returns the back-off the guard then armed.
  base::Duration FailAndGetBackoff(TestLoop* l) {
    l->errors.Send(base::New("boom"));
    clock.BlockUntilArmed(1);
    return *clock.NextDeadline();
  }
};

TEST_F(GuardTest, RestartTimingFollowsRunTime) {
  ASSERT_FALSE(guard->Start(base::Background()));
  TestLoop* l = NextInstance();
  clock.Advance(500ms);
  EXPECT_EQ(FailAndGetBackoff(l), 10ms);
  EXPECT_EQ(builder->stops, 1);
  clock.Advance(10ms);
  l = NextInstance();
  clock.Advance(200ms);
  EXPECT_EQ(FailAndGetBackoff(l), 20ms);
  clock.Advance(20ms);
  l = NextInstance();
  clock.Advance(3s);
  l->errors.Send(base::New("late"));
  l = NextInstance();  // at once, with no timer
  EXPECT_EQ(clock.Armed(), 0u);
  clock.Advance(100ms);
  EXPECT_EQ(FailAndGetBackoff(l), 10ms);  // the back-off was reset
  guard->Stop();
  EXPECT_EQ(clock.Armed(), 0u);  // nothing left armed by a stopped guard
  EXPECT_EQ(builder->built, 4);
}

// The run time counts from a successful Start: a slow Start followed by a quick failure is
// a quick failure and waits for the back-off.
TEST_F(GuardTest, SlowStartThenQuickFailureBacksOff) {
  builder->on_start = [&] { clock.Advance(2s); };
  ASSERT_FALSE(guard->Start(base::Background()));
  TestLoop* l = NextInstance();
  clock.Advance(100ms);
  l->errors.Send(base::New("boom"));
  ASSERT_TRUE(clock.BlockUntilArmed(1, 10s)) << "restarted without a back-off";
  EXPECT_EQ(*clock.NextDeadline(), 10ms);
  guard->Stop();
  EXPECT_EQ(builder->built, 1);
}

// Settings are read by the supervising task: changing them while it runs is a programming
// error.
TEST_F(GuardTest, SettingsAfterStartAbort) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    std::function<void(Guard&)> set;
  };
  const Case cases[] = {
      {"FatalAsyncErrors", [](Guard& g) { g.FatalAsyncErrors({ContextErrorFilter}); }},
      {"AsyncErrorThreshold", [](Guard& g) { g.AsyncErrorThreshold(2s); }},
  };
  ASSERT_FALSE(guard->Start(base::Background()));
  NextInstance();
  for (const auto& c : cases) {
    EXPECT_DEATH(c.set(*guard), std::string(c.name) + " called on a started loop guard") << c.name;
  }
  guard->Stop();
  for (const auto& c : cases) c.set(*guard);  // allowed again once stopped
}

TEST_F(GuardTest, ExactContextErrorIsFatalWrappedIsNot) {
  ASSERT_FALSE(guard->Start(base::Background()));
  TestLoop* l = NextInstance();
  clock.Advance(2s);
  l->errors.Send(base::Wrap(base::Canceled, "wrapped: context canceled"));
  l = NextInstance();  // an ordinary failure: restarted
  l->errors.Send(base::Canceled);
  EXPECT_EQ(guard->Error().Recv(), base::Canceled);
  guard->Stop();  // returns at once on an ended guard
  EXPECT_EQ(builder->built, 2);
}

TEST_F(GuardTest, FatalFilterEndsGuardWithError) {
  base::Error fatal = base::New("needs restart");
  guard->FatalAsyncErrors({[&](const base::Error& e) { return base::Is(e, fatal); }});
  ASSERT_FALSE(guard->Start(base::Background()));
  logging::CaptureForTest cap;
  NextInstance()->errors.Send(base::Wrapf(fatal, "op: {}", fatal));
  auto got = guard->Error().Recv();
  ASSERT_TRUE(got);
  EXPECT_TRUE(base::Is(*got, fatal));
  cap.WaitFor("stop");
  EXPECT_TRUE(cap.Has("terminating after having encountered a fatal async error"));
  guard->Stop();
}

TEST_F(GuardTest, FailedFirstStartIsReturnedAndRetriedBySecondStart) {
  base::Error bad = base::New("cannot start");
  builder->start_errors = {bad};
  EXPECT_EQ(guard->Start(base::Background()), bad);
  EXPECT_FALSE(guard->Start(base::Background()));
  NextInstance();
  guard->Stop();
  EXPECT_EQ(builder->built, 2);
}

TEST_F(GuardTest, FailedRestartEndsGuardWithoutRetry) {
  base::Error bad = base::New("restart failed");
  ASSERT_FALSE(guard->Start(base::Background()));
  TestLoop* l = NextInstance();
  builder->start_errors = {bad};
  clock.Advance(5s);
  l->errors.Send(base::New("boom"));
  EXPECT_EQ(guard->Error().Recv(), bad);
  guard->Stop();
  EXPECT_EQ(builder->built, 2);
}

TEST_F(GuardTest, FailedBackoffRestartEndsGuard) {
  base::Error bad = base::New("restart failed");
  ASSERT_FALSE(guard->Start(base::Background()));
  TestLoop* l = NextInstance();
  builder->start_errors = {bad};
  EXPECT_EQ(FailAndGetBackoff(l), 10ms);
  clock.Advance(10ms);
  EXPECT_EQ(guard->Error().Recv(), bad);
  guard->Stop();
}

TEST_F(GuardTest, StopDuringBackoffAndParentCancel) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  ASSERT_FALSE(guard->Start(ctx));
  FailAndGetBackoff(NextInstance());
  guard->Stop();
  EXPECT_EQ(clock.Armed(), 0u);
  // Cancelling the parent stops the instance; no error is reported.
  ASSERT_FALSE(guard->Start(ctx));
  NextInstance();
  cancel();
  guard->Stop();
  EXPECT_EQ(builder->stops, 2);
  EXPECT_FALSE(guard->Error().TryRecv());
}

TEST_F(GuardTest, NestedGuardsNameTheirParent) {
  logging::CaptureForTest cap;
  struct GuardBuilder : Builder {
    GuardBuilder(std::shared_ptr<Builder> b, base::Clock& c) : b(std::move(b)), c(c) {}
    std::unique_ptr<Loop> Build() override { return NewGuard(b, c); }
    std::shared_ptr<Builder> b;
    base::Clock& c;
  };
  auto outer = NewGuard(std::make_shared<GuardBuilder>(builder, clock), clock);
  ASSERT_FALSE(outer->Start(base::Background()));
  NextInstance();
  outer->Stop();
  auto inits = cap.Find("init");
  ASSERT_EQ(inits.size(), 2u);
  EXPECT_EQ(inits[1].Find("parent")->Text(), "loop_guard");
  EXPECT_EQ(inits[1].Find("parent_id")->Text(), inits[0].Find("instance_id")->Text());
}

}  // namespace
}  // namespace korvel::loop
