/*
 * Checks the probe loop against an in-memory client wrapped in Faulty, which makes ClusterStatus
 * fail on demand and counts the calls. Time comes from a FakeClock: where a back-off is expected,
 * the loop runs in its own thread while the test waits for the timer to be armed, then advances
 * the clock or cancels. Results are read only after the thread is joined.
 */
#include "pkg/keyvalue/client/available.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "pkg/keyvalue/backend/fake/client.h"
#include "pkg/keyvalue/backend/fake/faulty.h"

namespace korvel::keyvalue::client {
namespace {

using namespace std::chrono_literals;
using fake::Faulty;

const base::Context kBg = base::Background();

TEST(WhileKvstoreAvailable, CallsUntilTrueWithoutWaitingBetweenSuccesses) {
  base::FakeClock clock;
  Faulty f(std::make_shared<fake::Client>());
  int calls = 0;
  // A wait would hang here: the fake clock never moves.
  EXPECT_FALSE(WhileKvstoreAvailable(
      kBg, f, [&] { return ++calls == 3; }, clock));
  EXPECT_EQ(calls, 3);
  // Three probes for three calls: each call of fn is preceded by a probe of its own.
  EXPECT_EQ(f.Calls(Faulty::Op::ClusterStatus), 3);
  EXPECT_EQ(clock.Armed(), 0u);
}

TEST(WhileKvstoreAvailable, BacksOffAfterFailures) {
  const auto down = base::New("qel error 70: no metadata server");
  struct Case {
    std::string name;
    int initialFailures;
    bool failAgainAfterFirstSuccess;
    std::vector<base::Duration> waits;
    int probes;
  };
  // In the second case probe 1 fails and 10ms pass, probe 2 succeeds and fn injects one more
  // failure, probe 3 fails and waits 10ms again instead of 20ms, and probe 4 succeeds: four
  // probes, two waits.
  const Case cases[] = {
      {"two failures", 2, false, {10ms, 20ms}, 3},
      {"a success resets the back-off", 1, true, {10ms, 10ms}, 4},
  };
  for (const auto& c : cases) {
    base::FakeClock clock;
    Faulty f(std::make_shared<fake::Client>());
    f.Inject(Faulty::Op::ClusterStatus, {.err = down, .times = c.initialFailures});
    int calls = 0;
    // Starting from an error makes the final EXPECT_FALSE prove that the call returned and
    // assigned its result.
    base::Error result = base::New("not returned");
    std::jthread run([&] {
      result = WhileKvstoreAvailable(
          kBg, f,
          [&] {
            if (++calls == 1 && c.failAgainAfterFirstSuccess) {
              f.Inject(Faulty::Op::ClusterStatus, {.err = down, .times = 1});
              return false;
            }
            return true;
          },
          clock);
    });
    for (auto w : c.waits) {
      // Advancing before the loop has armed its timer would leave it waiting for time that never
      // comes.
      clock.BlockUntilArmed(1);
      EXPECT_EQ(clock.NextDeadline(), w) << c.name;
      clock.Advance(w);
    }
    run.join();
    EXPECT_FALSE(result) << c.name;
    EXPECT_EQ(f.Calls(Faulty::Op::ClusterStatus), c.probes) << c.name;
  }
}

TEST(WhileKvstoreAvailable, EndsWithTheContext) {
  base::FakeClock clock;
  Faulty f(std::make_shared<fake::Client>());
  f.Inject(Faulty::Op::ClusterStatus, {.err = base::New("down")});
  auto [ctx, cancel] = base::WithCancel(kBg);
  base::Error result;
  bool called = false;
  std::jthread run([&, ctx = ctx] {
    result = WhileKvstoreAvailable(
        ctx, f, [&] { return called = true; }, clock);
  });
  clock.BlockUntilArmed(1);  // waiting on the back-off
  cancel();
  run.join();
  EXPECT_EQ(result, base::Canceled);
  EXPECT_FALSE(called);

  // Already ended: the probe's answer is not looked at.
  f.Heal(Faulty::Op::ClusterStatus);
  EXPECT_EQ(WhileKvstoreAvailable(
                ctx, f, [&] { return called = true; }, clock),
            base::Canceled);
  EXPECT_FALSE(called);
}

TEST(WhenKvstoreAvailable, CallsOnceWhenTheStoreAnswers) {
  base::FakeClock clock;
  Faulty f(std::make_shared<fake::Client>());
  f.Inject(Faulty::Op::ClusterStatus, {.err = base::New("down"), .times = 1});
  int calls = 0;
  base::Error result = base::New("not returned");
  std::jthread run([&] {
    result = WhenKvstoreAvailable(
        kBg, f, [&] { ++calls; }, clock);
  });
  clock.BlockUntilArmed(1);
  clock.Advance(10ms);
  run.join();
  EXPECT_FALSE(result);
  EXPECT_EQ(calls, 1);
  // One probe fails and one succeeds, after a single first-step wait of 10ms.
  EXPECT_EQ(f.Calls(Faulty::Op::ClusterStatus), 2);
}

}  // namespace
}  // namespace korvel::keyvalue::client
