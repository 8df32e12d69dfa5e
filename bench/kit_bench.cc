// The runtime kit's hot paths: a buffered Send/Recv in one thread, a hand-off between two
// threads, a three-case Select with one case ready, WithCancel+cancel beside a number of
// live siblings, and NewTimer+Stop on the real clock with 10,000 other timers armed.
#include <benchmark/benchmark.h>

#include <memory>
#include <thread>
#include <vector>

#include "pkg/base/chan.h"
#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/select.h"

namespace {

namespace base = korvel::base;
using namespace std::chrono_literals;

void BM_BufferedSendRecv(benchmark::State& state) {
  base::Chan<int> ch(64);
  for (auto _ : state) {
    ch.Send(1);
    benchmark::DoNotOptimize(ch.Recv());
  }
}
BENCHMARK(BM_BufferedSendRecv);

// Every value waits for the receiver: the cost of one wake-up on each side.
void BM_HandoffSendRecv(benchmark::State& state) {
  base::Chan<int> ch(0);
  std::thread sender([&] {
    while (ch.Send(1)) {
    }
  });
  for (auto _ : state) benchmark::DoNotOptimize(ch.Recv());
  ch.Close();
  sender.join();
}
BENCHMARK(BM_HandoffSendRecv)->UseRealTime();

void BM_SelectThreeCases(benchmark::State& state) {
  base::Chan<int> a(1), b(1), c(1);
  int got = 0;
  auto take = [&](std::optional<int> v) { got += *v; };
  for (auto _ : state) {
    b.TrySend(1);
    base::Select().Recv(a, take).Recv(b, take).Recv(c, take).Wait();
  }
  benchmark::DoNotOptimize(got);
}
BENCHMARK(BM_SelectThreeCases);

// A child made and cancelled under a parent that has range(0) other live children.
void BM_WithCancelAndCancel(benchmark::State& state) {
  auto [parent, cancelParent] = base::WithCancel(base::Background());
  std::vector<std::pair<base::Context, base::CancelFunc>> siblings;
  for (int64_t i = 0; i < state.range(0); ++i) siblings.push_back(base::WithCancel(parent));
  for (auto _ : state) {
    auto [ctx, cancel] = base::WithCancel(parent);
    cancel();
  }
  cancelParent();
}
BENCHMARK(BM_WithCancelAndCancel)->Arg(0)->Arg(1000);

void BM_NewTimerStopWith10kArmed(benchmark::State& state) {
  base::Clock& clock = base::SystemClock();
  std::vector<std::unique_ptr<base::Timer>> armed;
  for (int i = 0; i < 10000; ++i) armed.push_back(clock.NewTimer(1h + i * 1ms));
  for (auto _ : state) {
    auto t = clock.NewTimer(2h);  // after every armed one
    benchmark::DoNotOptimize(t->Stop());
  }
}
BENCHMARK(BM_NewTimerStopWith10kArmed);

}  // namespace

BENCHMARK_MAIN();
