// The stand-in over its socket (a sim-mds child on loopback) against the same engine in
// process: a small request's round trip, a write until another client's watch delivers it,
// and the paged read of a 64-node x 200-resource state under its key. The transport is the
// only difference: the same binding, backend and clock on both sides.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "bench/cluster_states.h"
#include "pkg/keyvalue/backend/belvarin-kv/belvarin.h"
#include "pkg/korvel/kvclient/cluster/state.h"
#include "sim/hooks.h"
#include "sim/socket_testing.h"
#include "sim/testing.h"

namespace {

using namespace korvel;
const base::Context kBg = base::Background();

// One cluster of either transport and two backend clients of it.
struct Setup {
  std::string name;
  std::shared_ptr<sim::Cluster> cluster;           // in process
  std::unique_ptr<sim::testing::MdsChild> child;  // over the socket
  std::shared_ptr<keyvalue::belvarin_kv::Belvarin> writer, reader;

  explicit Setup(bool socket) : name(fmt::format("socket-bench-{}-{}", socket, getpid())) {
    if (socket) {
      child = std::make_unique<sim::testing::MdsChild>(SIM_MDS_PATH, name,
                                                       sim::testing::FreshAddrs());
    } else {
      sim::Options o;
      o.name = name;
      o.servers = {{1, 1, "127.0.0.1:7001", true}};
      o.leader = 1;
      o.clock = &base::SystemClock();
      cluster = sim::Cluster::Create(o);
    }
    sim::SetHostIdForTest(1);
    for (auto* c : {&writer, &reader}) {
      *c = keyvalue::belvarin_kv::New(kBg, {.ClusterName = name, .MasterChangeEventDelay = 0},
                                      base::SystemClock())
               .value();
    }
  }
  ~Setup() {
    writer->Close();
    reader->Close();
    sim::ResetHooksForTest();
  }
};

void Transports(benchmark::internal::Benchmark* b) {
  b->ArgName("socket")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
}

// One GET of a small value through the metadata-server client, no backend around it.
void BM_RequestRoundTrip(benchmark::State& state) {
  Setup s(state.range(0));
  sim::testing::Node n(s.name, base::SystemClock());
  sim::Request get{sim::kPut, 0, 0, 0, {sim::WireItem{0, 0, 0, "/small", "small value"}}};
  if (sim::testing::Call(*n.client, get).code != 0) state.SkipWithError("put failed");
  get.op = sim::kGet;
  get.items[0].value.clear();
  for (auto _ : state) {
    if (sim::testing::Call(*n.client, get).code != 0) state.SkipWithError("get failed");
  }
}
BENCHMARK(BM_RequestRoundTrip)->Apply(Transports);

// A put by one client until another client's watch hands out its event.
void BM_WatchDelivery(benchmark::State& state) {
  Setup s(state.range(0));
  if (s.writer->Put(kBg, "/w", "0")) state.SkipWithError("put failed");
  auto w = s.reader->NewWatcher(kBg);
  auto got = w->GetAndWatch("/w");
  if (!got) {
    state.SkipWithError("watch failed");
    return;
  }
  int i = 0;
  for (auto _ : state) {
    if (s.writer->Put(kBg, "/w", std::to_string(++i))) state.SkipWithError("put failed");
    auto [ctx, cancel] = base::WithTimeout(kBg, std::chrono::seconds(10));
    auto ev = got->Events.Recv(ctx);
    cancel();
    if (!ev || !ev->KV || ev->KV->Value != std::to_string(i)) {
      state.SkipWithError("no event");
      break;
    }
  }
  w->Close();
}
BENCHMARK(BM_WatchDelivery)->Apply(Transports);

// The state's stored value read by prefix through the backend's paged reader.
void BM_PagedStateRead(benchmark::State& state) {
  Setup s(state.range(0));
  std::string stored = kvclient::Marshal(bench::MakeState(64, 200)).value();
  if (s.writer->Put(kBg, cluster::kStateKey, stored)) state.SkipWithError("put failed");
  for (auto _ : state) {
    auto r = s.reader->Get(kBg, "/ha/korvel/master/", {keyvalue::WithPrefix()});
    if (!r || r->Kvs.size() != 1 || r->Kvs[0].Value.size() != stored.size()) {
      state.SkipWithError("read failed");
    }
  }
  state.counters["stored_bytes"] = static_cast<double>(stored.size());
}
BENCHMARK(BM_PagedStateRead)->Apply(Transports);

}  // namespace

BENCHMARK_MAIN();
