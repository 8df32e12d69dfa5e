// The key-value contract as one suite, run on the in-memory store and on this backend over
// the stand-in, in process and over the socket to a sim-mds child: what callers rely on
// must hold on each.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "pkg/keyvalue/backend/belvarin-kv/belvarin.h"
#include "pkg/keyvalue/backend/fake/client.h"
#include "pkg/keyvalue/backend/fake/watch_checks.h"
#include "sim/socket_testing.h"
#include "sim/testing.h"

namespace korvel::keyvalue {
namespace {

using namespace std::chrono_literals;

const base::Context kBg = base::Background();

// One client of one backend, and what it stands on.
struct Env {
  // Virtual because the suite deletes through Env, and closing the client depends on the derived
  // destructor running.
  virtual ~Env() = default;
  virtual Interface& C() = 0;
};

struct FakeEnv : Env {
  fake::Client c;
  Interface& C() override { return c; }
};

struct BelvarinEnv : Env {
  // Declared before the client, so it is destroyed after it and the cluster outlives its user.
  sim::testing::ClusterFixture fx{"contract", 24h};
  std::shared_ptr<belvarin_kv::Belvarin> c;
  BelvarinEnv() {
    // Has to precede New, which fails without a host id.
    sim::SetHostIdForTest(1);
    // A delay of 0 selects the plain membership, so no grace timer takes part.
    c = belvarin_kv::New(kBg, {.ClusterName = fx.name, .MasterChangeEventDelay = 0}, fx.clock)
            .value();
  }
  ~BelvarinEnv() override {
    c->Close();
    sim::ResetHooksForTest();
  }
  Interface& C() override { return *c; }
};

struct SocketEnv : Env {
  sim::testing::MdsChild mds{SIM_MDS_PATH, "contract-socket-" + std::to_string(getpid()),
                             sim::testing::FreshAddrs()};
  std::shared_ptr<belvarin_kv::Belvarin> c;
  SocketEnv() {
    sim::SetHostIdForTest(1);
    c = belvarin_kv::New(kBg,
                         {.ClusterName = "contract-socket-" + std::to_string(getpid()),
                          .MasterChangeEventDelay = 0},
                         base::SystemClock())
            .value();
  }
  ~SocketEnv() override {
    c->Close();
    sim::ResetHooksForTest();
  }
  Interface& C() override { return *c; }
};

KeyWatchEvent Next(const base::Chan<KeyWatchEvent>& ch) { return fake::NextEvent(ch); }

class Contract : public ::testing::TestWithParam<std::string> {
 protected:
  Contract() {
    if (GetParam() == "fake") {
      env = std::make_unique<FakeEnv>();
    } else if (GetParam() == "socket") {
      env = std::make_unique<SocketEnv>();
    } else {
      env = std::make_unique<BelvarinEnv>();
    }
  }
  Interface& C() { return env->C(); }
  std::unique_ptr<Env> env;
};

// The writer is already running when the read happens, so the value read can be anything from 0 to
// 300. If it is 120, the events must be 121 to 300, without a gap or a repeat; if it is 300, none
// is awaited.
TEST_P(Contract, GetAndWatchUnderWritesIsGapFree) {
  constexpr int kWrites = 300;
  ASSERT_FALSE(C().Put(kBg, "/g", "0"));
  std::jthread writer([&] {
    for (int i = 1; i <= kWrites; ++i) ASSERT_FALSE(C().Put(kBg, "/g", std::to_string(i)));
  });
  auto w = C().NewWatcher(kBg);
  auto r = w->GetAndWatch("/g");
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->Result.Kvs.size(), 1u);
  // Every write after the read arrives once, in order.
  for (int want = std::stoi(r->Result.Kvs[0].Value) + 1; want <= kWrites; ++want) {
    auto ev = Next(r->Events);
    ASSERT_TRUE(ev.KV);
    ASSERT_EQ(ev.KV->Value, std::to_string(want));
    // An event at or below the read's generation would repeat something the result already
    // contains.
    EXPECT_GT(ev.KV->Generation, r->Result.Generation);
  }
  writer.join();
  w->Close();
}

TEST_P(Contract, EventsOfOneKeyKeepTheirOrder) {
  auto w = C().NewWatcher(kBg);
  // Opened before the writers start, so that no write is missed and the event count below is
  // exact.
  auto ch = w->Watch("/c/", {WithPrefix()});
  constexpr int kWriters = 4, kEach = 50;
  std::vector<std::jthread> ts;
  for (int t = 0; t < kWriters; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        ASSERT_FALSE(C().Put(kBg, fmt::format("/c/{}", t), std::to_string(i)));
        ASSERT_FALSE(C().Put(kBg, "/c/shared", fmt::format("{}:{}", t, i)));
      }
    });
  }
  // Four writers, 50 rounds and two puts per round make 400 events. Order is required per key, not
  // between keys.
  auto lastGen = fake::ExpectPerKeyOrder([&] { return Next(ch); }, "/c/", kWriters * kEach * 2);
  // Clearing joins the threads, so the comparison below sees the final state of the shared key.
  ts.clear();
  EXPECT_EQ(lastGen["/c/shared"], C().Get(kBg, "/c/shared").value().Kvs.at(0).Generation);
  w->Close();
}

TEST_P(Contract, Guards) {
  ASSERT_FALSE(C().Put(kBg, "/k", "v1"));
  // Any other number serves as a stale guard; gen + 100 is one the key does not have. The cases
  // run in order, each on the state left by the one before.
  const uint64_t gen = C().Get(kBg, "/k").value().Kvs.at(0).Generation;
  struct Case {
    std::string name;
    std::function<base::Error()> op;
    bool ok;
    std::string value;  // of /k afterwards; empty: deleted
  };
  const Case cases[] = {
      {"create on an existing key", [&] { return C().Put(kBg, "/k", "x", {WithCreate()}); },
       false, "v1"},
      {"stale guard", [&] { return C().Put(kBg, "/k", "x", {WithItemGeneration(gen + 100)}); },
       false, "v1"},
      {"stale guarded delete",
       [&] { return C().Delete(kBg, "/k", {WithItemGeneration(gen + 100)}); }, false, "v1"},
      {"own generation", [&] { return C().Put(kBg, "/k", "v2", {WithItemGeneration(gen)}); },
       true, "v2"},
      {"old generation after the write",
       [&] { return C().Put(kBg, "/k", "x", {WithItemGeneration(gen)}); }, false, "v2"},
      {"unguarded delete", [&] { return C().Delete(kBg, "/k"); }, true, ""},
      {"create on a missing key", [&] { return C().Put(kBg, "/k", "v3", {WithCreate()}); }, true,
       "v3"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    base::Error e = tc.op();
    EXPECT_EQ(!e, tc.ok) << e.Text();
    // Read back after refusals too, since a refused operation must leave the old value in place.
    auto r = C().Get(kBg, "/k").value();
    EXPECT_EQ(r.Kvs.empty() ? "" : r.Kvs[0].Value, tc.value);
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, Contract, ::testing::Values("fake", "belvarin", "socket"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace korvel::keyvalue
