// The consistent paged read of 10,000 keys against the engine's own range read, and a
// resynchronisation diff of two 10,000-item snapshots against a plain sort of the changes.
#include <benchmark/benchmark.h>

#include <algorithm>

#include <fmt/format.h>

#include "marlox-core/kvstore/kvstore.h"
#include "marlox-core/qel_io/event_loop/evt_loop.h"
#include "sim/cluster.h"

namespace {

using namespace korvel;
constexpr int kKeys = 10000;

struct Setup {
  base::FakeClock clock;
  std::shared_ptr<sim::Cluster> cluster;
  std::unique_ptr<qel_io::event_loop::EvtLoop> loop;
  std::unique_ptr<qel_io::rpc::MDSClient> mds;
  std::unique_ptr<kvstore::Client> kv;

  explicit Setup(size_t page) {
    sim::Options o;
    o.name = "kv-bench";
    o.servers = {{1, 1, "127.0.0.1:7001", true}};
    o.leader = 1;
    o.clock = &clock;
    cluster = sim::Cluster::Create(o);
    for (int i = 0; i < kKeys; ++i) cluster->Put(fmt::format("k/{:05}", i), "value");
    cluster->SetPageSize(page);
    loop = qel_io::event_loop::EvtLoop::New();
    auto eng = qel_io::rpc::Engine::NewEngine(*loop, qel_io::rpc::RoleTool);
    mds = std::move(*qel_io::rpc::MDSClient::NewMDSClient(eng, "kv-bench", clock));
    loop->Start("bench");
    kv = kvstore::Client::NewClient(mds.get(), clock);
  }
  ~Setup() {
    kv->Close(base::Background());
    mds->Close();
    loop->Stop();
    loop->Wait();
    loop->Free();
  }
};

// Pages of 2,500 keys: four GETs and a catch-up of one empty WATCH.
void BM_GetFullPaged(benchmark::State& state) {
  Setup s(2500);
  for (auto _ : state) {
    auto r = s.kv->GetFull(base::Background(), "k/", {kvstore::WithPrefix()});
    if (!r || r->KVs.size() != kKeys) state.SkipWithError("read failed");
  }
}
BENCHMARK(BM_GetFullPaged)->Unit(benchmark::kMillisecond);

// The floor: one ranged GET answering all keys at once.
void BM_SingleRangeRead(benchmark::State& state) {
  Setup s(0);
  for (auto _ : state) {
    auto r = s.kv->Get(base::Background(), "k/", {kvstore::WithPrefix()});
    if (!r || r->KVs.size() != kKeys) state.SkipWithError("read failed");
  }
}
BENCHMARK(BM_SingleRangeRead)->Unit(benchmark::kMillisecond);

// Two snapshots differing in every tenth key.
std::pair<kvstore::GetResponse, kvstore::GetResponse> Snapshots() {
  kvstore::GetResponse older{kKeys, {}, false}, newer{2 * kKeys, {}, false};
  for (int i = 0; i < kKeys; ++i) {
    kvstore::KV kv{fmt::format("k/{:05}", i), "value", static_cast<uint64_t>(i + 1)};
    older.KVs.push_back(kv);
    if (i % 10 == 0) kv.Generation = static_cast<uint64_t>(kKeys + i);
    newer.KVs.push_back(kv);
  }
  return {older, newer};
}

void BM_Diff(benchmark::State& state) {
  auto [older, newer] = Snapshots();
  for (auto _ : state) benchmark::DoNotOptimize(older.diff(&newer));
}
BENCHMARK(BM_Diff);

// The bound: a pass over both lists plus a sort of the changes alone.
void BM_SortOfTheChanges(benchmark::State& state) {
  auto [older, newer] = Snapshots();
  for (auto _ : state) {
    std::vector<kvstore::KV> changes;
    for (size_t i = 0; i < newer.KVs.size(); ++i) {
      if (newer.KVs[i].Generation != older.KVs[i].Generation) changes.push_back(newer.KVs[i]);
    }
    std::sort(changes.begin(), changes.end(),
              [](const auto& a, const auto& b) { return a.Generation < b.Generation; });
    benchmark::DoNotOptimize(changes);
  }
}
BENCHMARK(BM_SortOfTheChanges);

}  // namespace

BENCHMARK_MAIN();
