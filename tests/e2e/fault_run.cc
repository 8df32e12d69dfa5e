// The randomized fault run: for a while, faults picked at random from the failover roads (a
// daemon killed, paused or cut from the store, the store's leader moved, a crash storm) hit a
// local cluster one after another; then every fault is healed, the cluster settles and the
// audit checks the run. KORVEL_FAULT_SECONDS and KORVEL_FAULT_SEED choose the length and the
// seed (CI: the defaults); scripts/faults sets them and prints the seed. Needs root.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "tests/e2e/roads.h"

namespace korvel::e2e {
namespace {

unsigned long EnvNumber(const char* name, unsigned long def) {
  const char* v = std::getenv(name);
  if (!v || !*v) return def;
  char* end = nullptr;
  unsigned long n = std::strtoul(v, &end, 10);
  return end && *end == '\0' ? n : def;
}

TEST(FaultRun, RandomFaultsKeepEveryInvariant) {
  if (auto why = Unsupported()) GTEST_SKIP() << *why;
  const unsigned long seconds = EnvNumber("KORVEL_FAULT_SECONDS", 40);
  const unsigned long seed = EnvNumber("KORVEL_FAULT_SEED", 1);
  const char* name = std::getenv("KORVEL_FAULT_CLUSTER");
  fmt::print("fault run: seed {}, {} s\n", seed, seconds);
  std::fflush(stdout);

  ClusterOptions o;
  o.nodes = 4;
  o.name = name && *name ? std::string(name) : ClusterName("faults");
  auto c = StartForRoads(std::move(o), {"LOCKOUT_THRESHOLD=2"});
  ASSERT_TRUE(c);
  Roads r(*c);
  std::set<std::string> before;
  for (int i = 1; i <= c->size(); i++) {
    auto names = r.AddResources(i, fmt::format("f{}x", i), 3);
    before.insert(names.begin(), names.end());
  }

  std::mt19937 rng(static_cast<std::mt19937::result_type>(seed));
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  // How long a fault lasts: from healed within the crash grace period (nothing fails over)
  // to well past it (a crash handled, or a lockout for two nodes).
  auto dwell = [&] { std::this_thread::sleep_for(std::chrono::milliseconds(pick(2000, 12000))); };
  auto gap = [&] { std::this_thread::sleep_for(std::chrono::milliseconds(pick(1000, 4000))); };
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  const int n = c->size();
  while (std::chrono::steady_clock::now() < end) {
    const int i = pick(1, n);
    switch (pick(0, 4)) {
      case 0:
        fmt::print("fault: kill node {}\n", i);
        r.Kill(i);
        dwell();
        r.Revive(i);
        break;
      case 1:
        fmt::print("fault: pause node {}\n", i);
        r.Pause(i);
        dwell();
        r.Continue(i);
        break;
      case 2: {
        // Servers 1 to 3 lead; the leader moves to another of them.
        const int to = (std::max(r.Leader(), 1) + pick(0, 1)) % 3 + 1;
        fmt::print("fault: leader to node {}\n", to);
        r.MoveLeader(to);
        break;
      }
      case 3:
        fmt::print("fault: cut node {} from the store\n", i);
        r.CutStore(i);
        dwell();
        r.RestoreStore(i);
        break;
      default: {
        const int j = (i + pick(0, n - 2)) % n + 1;
        fmt::print("fault: storm, nodes {} and {}\n", i, j);
        r.Kill(i);
        r.Kill(j);
        dwell();
        r.Revive(i);
        r.Revive(j);
        break;
      }
    }
    std::fflush(stdout);
    gap();
  }

  // Settled: every daemon back and admitted, nothing moving, nothing locked.
  ASSERT_TRUE(r.WaitSettled(180s, [&](const Placement& p) {
    for (const auto& [_, st] : p.node_status) {
      if (st != "ok" && st != "suspended") return false;
    }
    return r.AllReady();
  }));
  r.ExpectAudit(before, r.Leader());
}

}  // namespace
}  // namespace korvel::e2e
