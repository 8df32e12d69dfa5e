// The `stat` command's step on a large cluster (1024 nodes of 50 resources, a heartbeat key
// per node, in the in-memory store) in each output form, beside the floor it cannot beat:
// LoadState of that state alone. The step reads the state twice (once to check the local
// node, once to assemble the view), so about 2x is the floor; the goal is at most 3x. After
// the runs a table gives each form's time as a multiple of LoadState.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <ostream>
#include <string>

#include "bench/times_table.h"
#include "pkg/keyvalue/backend/fake/client.h"
#include "pkg/korvel/commandline/stat/command.h"
#include "pkg/korvel/kvclient/cluster/state.h"

namespace {

namespace korvel = ::korvel;
using korvel::base::Time;

constexpr int kNodes = 1024;
constexpr int kResources = 50;

std::string NodeId(int n) {
  char id[17];
  std::snprintf(id, sizeof id, "%016x", 0x5eed0000 + n);
  return id;
}

korvel::keyvalue::fake::Client& Store() {
  static korvel::keyvalue::fake::Client* kv = [] {
    auto* c = new korvel::keyvalue::fake::Client();
    const korvel::base::Context bg = korvel::base::Background();
    auto state = korvel::globalstate::NewCluster();
    for (int n = 0; n < kNodes; ++n) {
      korvel::globalstate::ResourceMap rs;
      for (int r = 0; r < kResources; ++r) {
        korvel::globalstate::Resource res{
            .Priority = r % 10,
            .Path = "/exports/node" + std::to_string(n) + "/share" + std::to_string(r)};
        if (r % 50 == 7) res.SetBroken("start failed: <exit 1>");
        rs[(r % 2 ? "nfs-" : "iscsi-") + std::to_string(n) + "x" + std::to_string(r)] = res;
      }
      state.Nodes[NodeId(n)] =
          korvel::globalstate::NewNodeBuilder()
              .Address("10.1." + std::to_string(n / 256) + "." + std::to_string(n % 256))
              .Annotations({{"node-roles", "nfs,iscsi"},
                            {"node-hostname", "storage-" + std::to_string(n)},
                            {"package-version", "1.19.206"}})
              .Resources(std::move(rs))
              .Build();
      if (c->Put(bg, "/ha/client/" + NodeId(n) + "/c1/heartbeat", "1")) std::abort();
    }
    if (korvel::cluster::StoreState(bg, *c, state)) std::abort();
    c->SetNode(NodeId(0), "10.1.0.0");
    c->SetMembers({korvel::keyvalue::Member{.Endpoints = {"127.0.0.1:1"},
                                            .Status = korvel::keyvalue::MemberStatusLeader,
                                            .NodeId = NodeId(0)}});
    return c;
  }();
  return *kv;
}

// Takes everything, keeps nothing.
class Discard : public std::streambuf {
 protected:
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }
};

void BM_LoadState(benchmark::State& st) {
  auto& kv = Store();
  const korvel::base::Context bg = korvel::base::Background();
  for (auto _ : st) {
    auto c = korvel::cluster::LoadState(bg, kv);
    if (!c) st.SkipWithError("load failed");
    benchmark::DoNotOptimize(c);
  }
}

void BM_Stat(benchmark::State& st, korvel::stat::Options o) {
  auto& kv = Store();
  const korvel::base::Context bg = korvel::base::Background();
  Discard sink;
  std::ostream out(&sink);
  for (auto _ : st) {
    if (!korvel::stat::Do(bg, kv, o, out).Ok()) st.SkipWithError("stat failed");
  }
}

BENCHMARK(BM_LoadState)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Stat, text, korvel::stat::Options{})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Stat, json, korvel::stat::Options{.JSON = true})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Stat, xml, korvel::stat::Options{.XML = true})->Unit(benchmark::kMillisecond);

}  // namespace

// After the runs: each form's time as a multiple of LoadState.
int main(int argc, char** argv) {
  return korvel::bench::RunWithTable(argc, argv, [](const korvel::bench::Times& times) {
    // With --benchmark_repetitions only the aggregates may be reported: take the median.
    auto t = [&](const std::string& name) {
      auto it = times.find(name);
      if (it == times.end()) it = times.find(name + "_median");
      return it == times.end() ? 0.0 : it->second;
    };
    const double load = t("BM_LoadState");
    std::printf("\nstat time as a multiple of LoadState (goal: at most 3)\n");
    for (const char* form : {"text", "json", "xml"}) {
      std::printf("  %-5s %.2f\n", form, load > 0 ? t(std::string("BM_Stat/") + form) / load : 0.0);
    }
  });
}
