// Get and Put of one small item with 1 and 8 callers: through the storage-cluster backend
// on the in-process engine, against the in-memory store and against the bare request
// layer under the backend (the backend's own cost is the difference).
#include <benchmark/benchmark.h>

#include <memory>

#include "marlox-core/kvstore/kvstore.h"
#include "pkg/keyvalue/backend/belvarin-kv/belvarin.h"
#include "pkg/keyvalue/backend/fake/client.h"
#include "marlox-core/qel_io/event_loop/evt_loop.h"
#include "marlox-core/qel_io/rpc/mds_client.h"
#include "sim/cluster.h"
#include "sim/hooks.h"

namespace {

namespace base = korvel::base;
namespace keyvalue = korvel::keyvalue;
namespace sim = korvel::sim;
namespace kvstore = korvel::kvstore;

// Times the same small read and write at three depths, with each benchmark borrowing its client
// from the one Setup that S() returns. main calls S() first, so creating the cluster, starting the
// loop and storing the keys stay outside the timings. Key gives each of the eight callers its own
// key, so they do not compete for one item.
const base::Context kBg = base::Background();

// One cluster and one client of each kind for the whole run.
struct Setup {
  // Declared first, so this reference is dropped last, after the members below that work against
  // the cluster.
  std::shared_ptr<sim::Cluster> cluster;
  std::shared_ptr<keyvalue::belvarin_kv::Belvarin> backend;
  keyvalue::fake::Client memory;
  std::unique_ptr<korvel::qel_io::event_loop::EvtLoop> loop;
  std::unique_ptr<korvel::qel_io::rpc::MDSClient> mds;
  // Built on the raw pointer from mds.get(), so it is declared after mds and destroyed before it.
  std::unique_ptr<kvstore::Client> bare;

  Setup() {
    sim::Options o;
    o.name = "bench";
    o.servers = {{1, 0xa1, "127.0.0.1:7001", true}};
    o.leader = 1;
    o.clock = &base::SystemClock();
    o.status_ttl = std::chrono::hours(24);
    cluster = sim::Cluster::Create(o);
    sim::SetHostIdForTest(1);
    backend = keyvalue::belvarin_kv::New(
                  kBg, {.ClusterName = "bench", .DisableQelLogHandler = true,
                        .MasterChangeEventDelay = 0},
                  base::SystemClock())
                  .value();
    namespace qel = korvel::qel_io;
    loop = qel::event_loop::EvtLoop::New();
    auto eng = qel::rpc::Engine::NewEngine(*loop, qel::rpc::RoleTool);
    mds = std::move(*qel::rpc::MDSClient::NewMDSClient(eng, "bench", base::SystemClock()));
    // Started only once the engine and the client have been created on the loop.
    loop->Start("bench");
    bare = kvstore::Client::NewClient(mds.get(), base::SystemClock());
    // One key for each result of Key(), so reads through the cluster find an item from the first
    // iteration.
    for (const char* k : {"/b/k0", "/b/k1", "/b/k2", "/b/k3", "/b/k4", "/b/k5", "/b/k6", "/b/k7"}) {
      cluster->Put(k, "value");
    }
  }
  // Tears down from the top layer: bare sits on mds and mds on the loop, so both close while the
  // loop still runs. Free comes after Wait, when the loop has finished.
  ~Setup() {
    (void)bare->Close(kBg);
    mds->Close();
    loop->Stop();
    loop->Wait();
    loop->Free();
    backend->Close();
  }
};

Setup& S() {
  // A function-local static is built once, on the first call, and destroyed after main returns.
  static Setup s;
  return s;
}

// Thread 3 gets "/b/k3". The modulo keeps higher thread counts within the eight stored keys:
// thread 9 would share "/b/k1".
std::string Key(const benchmark::State& st) { return "/b/k" + std::to_string(st.thread_index() % 8); }

void BM_BackendGet(benchmark::State& st) {
  auto& c = *S().backend;
  std::string k = Key(st);
  for (auto _ : st) benchmark::DoNotOptimize(c.Get(kBg, k));
}
void BM_BackendPut(benchmark::State& st) {
  auto& c = *S().backend;
  std::string k = Key(st);
  for (auto _ : st) benchmark::DoNotOptimize(c.Put(kBg, k, "value"));
}
void BM_MemoryGet(benchmark::State& st) {
  auto& c = S().memory;
  std::string k = Key(st);
  for (auto _ : st) benchmark::DoNotOptimize(c.Get(kBg, k));
}
void BM_MemoryPut(benchmark::State& st) {
  auto& c = S().memory;
  std::string k = Key(st);
  for (auto _ : st) benchmark::DoNotOptimize(c.Put(kBg, k, "value"));
}
void BM_RequestLayerGet(benchmark::State& st) {
  auto& c = *S().bare;
  std::string k = Key(st);
  for (auto _ : st) benchmark::DoNotOptimize(c.GetFull(kBg, k));
}
void BM_RequestLayerPut(benchmark::State& st) {
  auto& c = *S().bare;
  std::string k = Key(st);
  for (auto _ : st) benchmark::DoNotOptimize(c.Put(kBg, k, "value"));
}

// Wall time includes the time a caller spends blocked on a reply, which its own CPU time would
// leave out.
BENCHMARK(BM_BackendGet)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_BackendPut)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_MemoryGet)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_MemoryPut)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_RequestLayerGet)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_RequestLayerPut)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  S();  // before any benchmark thread
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
