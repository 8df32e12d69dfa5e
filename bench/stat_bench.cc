// The `stat` command on a large cluster (1024 nodes of 50 resources, a heartbeat key per node,
// in the in-memory store), run through the tool's entry in this process as an administrator
// runs it, in each output form, beside the floor it cannot beat: LoadState of that state alone. The step reads the state twice (once to check the local
// node, once to assemble the view), so about 2x is the floor; the goal is at most 3x. After
// the runs a table gives each form's time as a multiple of LoadState.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "bench/times_table.h"
#include "cmd/korvel/entry.h"
#include "pkg/keyvalue/backend/fake/client.h"
#include "pkg/keyvalue/backend/fake/faulty.h"
#include "pkg/korvel/kvclient/cluster/state.h"
#include "pkg/logging/logger.h"
#include "pkg/sighandler/sighandler.h"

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

// The shared store as each run's client: the runner closes its client after the run.
class Borrowed : public korvel::keyvalue::fake::Faulty {
 public:
  using Faulty::Faulty;
  void Close() override {}
};

// One `korvel stat` per iteration; standard output goes nowhere meanwhile.
void BM_Stat(benchmark::State& st, std::vector<std::string> flags) {
  auto& kv = Store();
  std::shared_ptr<korvel::keyvalue::Interface> store(&kv, [](korvel::keyvalue::Interface*) {});
  korvel::tool::Options opts;
  opts.ConfigPath = "/nonexistent/korvel.json";  // the defaults; the cluster comes from -c
  opts.SyslogPaths.clear();
  opts.NewClient = [store](const korvel::base::Context&, const korvel::keyvalue::config::Backend& b)
      -> korvel::base::Result<std::shared_ptr<korvel::keyvalue::Interface>> {
    auto c = std::make_shared<Borrowed>(store);
    c->SetConfig(b);
    return std::shared_ptr<korvel::keyvalue::Interface>(c);
  };
  // Quiet: no logging hook piles up over the runs.
  std::vector<std::string> args = {"korvel", "-q", "stat", "-c", "bench"};
  args.insert(args.end(), flags.begin(), flags.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  Discard sink;
  std::streambuf* saved = std::cout.rdbuf(&sink);
  for (auto _ : st) {
    if (korvel::tool::Run(static_cast<int>(argv.size()), argv.data(), opts) != 0) {
      st.SkipWithError("stat failed");
      break;
    }
  }
  std::cout.rdbuf(saved);
}

BENCHMARK(BM_LoadState)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Stat, text, std::vector<std::string>{})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Stat, json, std::vector<std::string>{"-j"})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Stat, xml, std::vector<std::string>{"-X"})->Unit(benchmark::kMillisecond);

}  // namespace

// After the runs: each form's time as a multiple of LoadState.
int main(int argc, char** argv) {
  korvel::sighandler::Setup();  // the runner's interrupt handler needs the dispatcher
  // As the tool's main: until a run sets up logging, only errors reach standard error.
  korvel::logging::StandardLogger().SetLevel(korvel::logging::Level::Error);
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
