/*
 * Drives Runner::Do with scripted client factories and a fake clock, and checks exit codes, error
 * texts and how many clients are made and closed. Where a test must act while Do is running, Do
 * goes on an async task and the test waits for an armed timer or a log line before it moves the
 * clock or cancels. NoPassAfterTheRunEnded acts from inside the factory instead. Back-off and
 * connection limits pass in fake time; the 60s waits on the futures are real time.
 */
#include "pkg/korvel/commandline/runner.h"

#include <gtest/gtest.h>

#include <future>

#include "pkg/base/select.h"
#include "pkg/keyvalue/backend/fake/client.h"
#include "pkg/keyvalue/backend/fake/faulty.h"
#include "pkg/korvel/commandline/clierror/clierror.h"
#include "pkg/logging/capture.h"

namespace korvel::commandline {
namespace {

using namespace std::chrono_literals;
using Fault = keyvalue::fake::Faulty::Fault;
using Op = keyvalue::fake::Faulty::Op;

// Counts the clients it makes and closes; each attempt's error comes from a script.
class Factory {
 public:
  // attempt i fails with errs[i] when there is one (nullptr: success)
  std::vector<base::Error> errs;
  // The probe of every client fails with this.
  base::Error probe;
  std::atomic<int> made{0}, closed{0};

  // The function and the clients it makes hold a raw pointer to this Factory, so it must outlive
  // their use. An attempt is counted before the context is looked at. With three errors in errs,
  // attempts 0 to 2 fail and attempt 3 gets a client.
  ClientFactory Make() {
    return [this](const base::Context& ctx) -> base::Result<std::shared_ptr<keyvalue::Interface>> {
      int i = made++;
      if (ctx.Err()) return base::Unexpected(ctx.Err());
      if (i < static_cast<int>(errs.size()) && errs[i]) return base::Unexpected(errs[i]);
      auto f = std::make_shared<Counted>(this);
      // The fault sits on the probe, not on the factory, so the attempt fails with a client
      // already made that the runner has to close.
      if (probe) f->Inject(Op::ClusterStatus, Fault{.err = probe});
      return f;
    };
  }

 private:
  struct Counted : keyvalue::fake::Faulty {
    explicit Counted(Factory* f) : Faulty(std::make_shared<keyvalue::fake::Client>()), owner(f) {}
    void Close() override { ++owner->closed; }
    Factory* owner;
  };
};

// Makes the runner reconnect, unlike the store errors built with false in Outcomes, which end the
// run after one attempt.
base::Error Restart() { return keyvalue::NewRestartError(base::New("leader changed")); }

// -1 marks an error without a clierror, which matches none of the expected codes.
int Code(const base::Error& e) {
  const auto* c = clierror::As(e);
  return c ? c->Code() : -1;
}

// Code 0 in the table stands for a null error. In the last case the step would succeed, so code 2
// shows that the probe's error decided the outcome.
TEST(RunnerTest, Outcomes) {
  base::Error cli = clierror::NewError(14, "this node is already registered in cluster");
  struct Case {
    const char* name;
    base::Error step;  // what the command returns
    base::Error probe;
    int code;
    std::string text;
  } cases[] = {
      {"success", nullptr, nullptr, 0, ""},
      {"clierror passed on", cli, nullptr, 14, cli.Text()},
      {"store error", base::Error::Make<keyvalue::Error>(base::New("not found"), false), nullptr, 2,
       "not found"},
      {"plain error", base::New("boom"), nullptr, 1, "boom"},
      {"probe fails", nullptr, base::Error::Make<keyvalue::Error>(base::New("no quorum"), false), 2,
       "no quorum"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::FakeClock clock;
    Factory f;
    f.probe = c.probe;
    Runner r(clock, 0s, f.Make());
    BasicCommand cmd([&](const base::Context&, keyvalue::Interface&) { return c.step; });
    auto err = r.Do(base::Background(), cmd);
    if (c.code == 0) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      EXPECT_EQ(Code(err), c.code);
      EXPECT_EQ(err.Text(), c.text);
    }
    if (c.name == std::string("clierror passed on")) {
      EXPECT_EQ(err, cli);
    }
    EXPECT_EQ(f.made, 1);
    EXPECT_EQ(f.closed, 1);  // also when the probe failed
  }
}

// The connection limit is zero, so the armed timer is the back-off's. Deadlines count from the
// present fake time: after the 10ms advance the next one reads 20ms, not 30ms. Three failures and
// one success make four attempts.
TEST(RunnerTest, RestartsWaitOnTheBackoffThatIsNeverReset) {
  base::FakeClock clock;
  Factory f;
  f.errs = {Restart(), Restart(), Restart()};
  Runner r(clock, 0s, f.Make());
  BasicCommand cmd([](const base::Context&, keyvalue::Interface&) { return base::Error(); });
  auto done = std::async(std::launch::async, [&] { return r.Do(base::Background(), cmd); });
  for (auto wait : {10ms, 20ms, 40ms}) {
    // An advance made before the runner arms its timer would not count towards that wait, and the
    // run would hang.
    clock.BlockUntilArmed(1);
    EXPECT_EQ(clock.NextDeadline(), std::optional<base::Duration>(wait));
    clock.Advance(wait);
  }
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  EXPECT_FALSE(done.get());
  EXPECT_EQ(f.made, 4);
}

// The first pass sends and fails in the wait; the second, on a new client, resumes at the wait:
// one send, two waits, two closed clients. Plain int counters suffice because the test reads them
// after get().
TEST(RunnerTest, RestartInTheWaitStepRerunsOnlyTheWait) {
  base::FakeClock clock;
  Factory f;
  int sends = 0, waits = 0;
  Runner r(clock, 0s, f.Make());
  CompositeCommand cmd({
      [&](const base::Context&, keyvalue::Interface&) {
        ++sends;
        return base::Error();
      },
      [&](const base::Context&, keyvalue::Interface&) {
        return ++waits == 1 ? Restart() : base::Error();
      },
  });
  auto done = std::async(std::launch::async, [&] { return r.Do(base::Background(), cmd); });
  clock.BlockUntilArmed(1);
  clock.Advance(10ms);
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  EXPECT_FALSE(done.get());
  EXPECT_EQ(sends, 1);
  EXPECT_EQ(waits, 2);
  EXPECT_EQ(f.closed, 2);
}

// A step that waits for the run to end, as a store call does when it gets no answer.
base::Error Hang(const base::Context& ctx, keyvalue::Interface&) {
  base::Select().Done(ctx, [] {}).Wait();
  return ctx.Err();
}

TEST(RunnerTest, ConnectionTimeoutAgainstInterrupt) {
  logging::CaptureForTest capture;
  {
    base::FakeClock clock;
    Runner r(clock, 30s,
             [&](const base::Context& ctx) -> base::Result<std::shared_ptr<keyvalue::Interface>> {
               base::Select().Done(ctx, [] {}).Wait();  // an unreachable store
               return base::Unexpected(ctx.Err());
             });
    BasicCommand cmd([](const base::Context&, keyvalue::Interface&) { return base::Error(); });
    auto done = std::async(std::launch::async, [&] { return r.Do(base::Background(), cmd); });
    clock.BlockUntilArmed(1);
    // The timer marks itself elapsed before it cancels, so once the factory's wait ends the runner
    // can tell the timeout from an interrupt.
    clock.Advance(30s);
    ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
    auto err = done.get();
    EXPECT_EQ(Code(err), 15);
    EXPECT_EQ(err.Text(), "30s timeout elapsed while trying to connect to master MDS");
    EXPECT_TRUE(capture.Has("connection timer elapsed"));
  }
  {
    base::FakeClock clock;
    Factory f;
    Runner r(clock, 30s, f.Make());
    BasicCommand cmd(Hang);
    auto [ctx, cancel] = base::WithCancel(base::Background());
    auto done = std::async(std::launch::async, [&, ctx = ctx] { return r.Do(ctx, cmd); });
    capture.WaitFor("stop connection timer");  // connected: the timer no longer bounds the run
    cancel();
    ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
    auto err = done.get();
    EXPECT_EQ(Code(err), 15);
    EXPECT_EQ(err.Text(), "interrupted");
    auto start = capture.Find("start connection timer");
    ASSERT_FALSE(start.empty());
    EXPECT_EQ(start[0].Find("timeout")->Text(), "30s");
  }
}

// The factory ends the run and still returns an error that asks for a reconnect. A count of 1
// shows that the ended run wins over the retry.
TEST(RunnerTest, NoPassAfterTheRunEnded) {
  struct Case {
    const char* name;
    base::Duration timeout;
    bool byTimer;
    std::string text;
  } cases[] = {
      {"interrupt", 0s, false, "interrupted"},
      {"timer", 5s, true, "5s timeout elapsed while trying to connect to master MDS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::FakeClock clock;
    auto [ctx, cancel] = base::WithCancel(base::Background());
    std::atomic<int> made{0};
    Runner r(clock, c.timeout,
             [&, cancel = cancel](
                 const base::Context& rctx) -> base::Result<std::shared_ptr<keyvalue::Interface>> {
               ++made;
               if (c.byTimer) {
                 // Do runs on the test's own thread here, so the clock must be moved from within
                 // the factory. The timer's task does the cancelling; waiting on rctx ensures it
                 // has happened before the restart error is returned.
                 clock.Advance(c.timeout);
                 base::Select().Done(rctx, [] {}).Wait();
               } else {
                 cancel();
               }
               return base::Unexpected(Restart());  // a factory that ignores the context
             });
    BasicCommand cmd([](const base::Context&, keyvalue::Interface&) { return base::Error(); });
    auto err = r.Do(ctx, cmd);
    EXPECT_EQ(Code(err), 15);
    EXPECT_EQ(err.Text(), c.text);
    EXPECT_EQ(made, 1);
  }
}

}  // namespace
}  // namespace korvel::commandline
