// A small request through the binding and the stand-in's engine, against the bare cost
// the binding adds to it: one job queued on the library's loop and one wake-up.
#include <benchmark/benchmark.h>

#include <cstring>

#include "marlox-core/qel_io/event_loop/evt_loop.h"
#include "marlox-core/qel_io/rpc/mds_client.h"
#include "marlox-core/qel_io/rpc/shims.h"
#include "sim/cluster.h"
#include "sim/wire.h"

namespace {

using namespace korvel;

// Times a blocking round trip to the event loop twice: once with a bare completion job, once with
// a whole request sent through the client. Each benchmark makes its own Setup outside its timed
// loop, so the two share no cluster or loop. The fake clock is declared first because the cluster
// is given its address and must not outlive it.
struct Setup {
  base::FakeClock clock;
  std::shared_ptr<sim::Cluster> cluster;
  std::unique_ptr<qel_io::event_loop::EvtLoop> loop;
  std::unique_ptr<qel_io::rpc::MDSClient> client;

  Setup() {
    sim::Options o;
    o.name = "bench";
    o.servers = {{1, 1, "127.0.0.1:7001", true}};
    o.leader = 1;
    o.clock = &clock;
    cluster = sim::Cluster::Create(o);
    loop = qel_io::event_loop::EvtLoop::New();
    auto eng = qel_io::rpc::Engine::NewEngine(*loop, qel_io::rpc::RoleTool);
    client = std::move(*qel_io::rpc::MDSClient::NewMDSClient(eng, "bench", clock));
    loop->Start("bench");
  }
  ~Setup() {
    client->Close();
    loop->Stop();
    loop->Wait();
    loop->Free();
  }
};

void BM_BareJobRoundTrip(benchmark::State& state) {
  Setup s;
  int key = 0;
  for (auto _ : state) {
    // The address of key ties the event to the job below, so the event is registered before the
    // job can run.
    auto ev = qel_io::rpc::RequestTable().NewEvent(&key);
    qel_call_in_job(s.loop->CPtr(), reqProcessed, &key);
    ev->Wait();
  }
}
BENCHMARK(BM_BareJobRoundTrip);

void BM_SmallGet(benchmark::State& state) {
  Setup s;
  s.cluster->Put("k", "small value");
  std::string raw = sim::EncodeRequest(
      sim::Request{sim::kGet, 0, 0, 0, {sim::WireItem{0, 0, 0, "k", {}}}});
  for (auto _ : state) {
    auto m = s.client->AllocMsg(sim::kMsgType, static_cast<uint32_t>(raw.size()));
    // Leaves the first 24 bytes of the body as AllocMsg made them. The unsigned subtraction needs
    // raw to hold at least 24 bytes.
    std::memcpy((*m)->Body() + 24, raw.data() + 24, raw.size() - 24);
    if (s.client->SubmitMsg(base::Background(), *m)) state.SkipWithError("request failed");
    benchmark::DoNotOptimize((*m)->GetResponse()->Size());
    (*m)->Release();
  }
}
BENCHMARK(BM_SmallGet);

}  // namespace

BENCHMARK_MAIN();
