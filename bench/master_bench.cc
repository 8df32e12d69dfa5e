// The master loop on a 64-node x 200-resource cluster in the in-memory store:
//  - its rate of admitted outbox requests that change the state ("resource_modify" set, one
//    full-state write each), beside its floor: one zlib level-9 compression of that state's
//    record, which every such request must pay at least once (the goal is a ratio of 0.85 or
//    more);
//  - the evacuation of a crashed node holding 200 resources, from the crash batch to the last
//    relocation reply applied, the hook scripts answering at once ("schedule" placing the
//    resources over the other nodes) and simulated agents answering one result per message,
//    beside 2 x 200 compressions of the state (the goal is to stay within it).
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "pkg/heartbeat/watcher.h"
#include "pkg/keyvalue/backend/fake/client.h"
#include "pkg/korvel/globalconf/param.h"
#include "pkg/korvel/kvclient/cluster/state.h"
#include "pkg/korvel/kvclient/codec.h"
#include "pkg/korvel/kvclient/conversion/conversion.h"
#include "pkg/korvel/kvclient/mailbox/mailbox.h"
#include "pkg/korvel/monitor/master_loop_test_util.h"
#include "pkg/korvel/monitor/master_messages.h"
#include "pkg/korvel/monitor/testing/fake_config_monitor.h"
#include "pkg/korvel/monitor/testing/simulated_agents.h"
#include "pkg/logging/logger.h"
#include "pkg/scripting/fake.h"

namespace {

using namespace korvel;
using Clock = std::chrono::steady_clock;

constexpr int kNodes = 64;
constexpr int kResources = 200;
constexpr int kRequests = 300;
constexpr int kCompressions = 50;
constexpr int kEvacuationRuns = 5;

// The cluster, the store's own node and the outbox writes all take their ids from here, so they
// name the same nodes; node 1 is "00000000a11ce001".
std::string NodeId(int n) {
  char id[17];
  std::snprintf(id, sizeof id, "%016x", 0xa11ce000 + n);
  return id;
}

globalstate::Cluster MakeCluster() {
  globalstate::Cluster c = globalstate::NewCluster();
  for (int n = 0; n < kNodes; ++n) {
    globalstate::ResourceMap rs;
    for (int r = 0; r < kResources; ++r) {
      rs["share-" + std::to_string(n) + "-" + std::to_string(r)] = {
          .Priority = r % 10,
          .Path = "/exports/n" + std::to_string(n) + "/vol" + std::to_string(r)};
    }
    c.Nodes[NodeId(n)] =
        globalstate::NewNodeBuilder()
            .Address("10.2." + std::to_string(n / 256) + "." + std::to_string(n % 256))
            .Annotations(
                {{"node-hostname", "store-" + std::to_string(n)}, {"node-capabilities", "basic"}})
            .Resources(std::move(rs))
            .Build();
  }
  c.UpdateCapabilities();
  return c;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Compressions per second of the state's stored JSON at level 9.
double CompressionRate(const globalstate::Cluster& c) {
  // Encoded once before the clock starts, so only compression is timed.
  auto json = kvclient::EncodeJSON(conversion::MakeStoredCluster(c));
  if (!json) return 0;
  std::vector<Bytef> out(compressBound(json->size()));
  const auto start = Clock::now();
  for (int i = 0; i < kCompressions; ++i) {
    // compress2 overwrites len with the compressed size, so the full capacity is set again each
    // time.
    uLongf len = out.size();
    compress2(out.data(), &len, reinterpret_cast<const Bytef*>(json->data()), json->size(), 9);
  }
  return kCompressions / Seconds(Clock::now() - start);
}

// Admitted requests per second of a running loop; 0 when the run failed.
double RequestRate(const globalstate::Cluster& c) {
  const base::Context bg = base::Background();
  auto store = std::make_shared<keyvalue::fake::Client>();
  // Matches the id and address that MakeCluster gives node 0.
  store->SetNode(NodeId(0), "10.2.0.0");
  if (cluster::StoreState(bg, *store, c)) return 0;
  auto hb = std::make_shared<heartbeat::Watcher>(bg, store);
  if (hb->WithoutInitialEvents().WatchAll()) return 0;
  monitor::testing::FakeConfigMonitor config;
  for (auto p : {globalconf::LOCKOUT_THRESHOLD, globalconf::SOFT_LOCKOUT_PERIOD,
                 globalconf::REBOOT_THRESHOLD, globalconf::NODE_CRASH_PER_HOUR_THRESHOLD}) {
    config.Set(p, globalconf::Value::OfUint(3));
  }
  // The loop gets a pointer to config, which is declared earlier and so outlives it.
  monitor::MasterLoop loop(store, hb, scripting::Default(), {.ConfigMonitor = &config});
  if (loop.Start(bg)) return 0;

  // Each admitted request writes the state once.
  auto watcher = store->NewWatcher(bg);
  base::Chan<keyvalue::KeyWatchEvent> writes = watcher->Watch(cluster::kStateKey);
  std::vector<proto::OutboxMessage> msgs;
  for (int i = 0; i < kRequests; ++i) {
    // Request 70 goes to node 6 and names "share-6-70", which MakeCluster created. No node and
    // resource pair repeats within 300 requests, and priorities from 20 up differ from the initial
    // 0 to 9, so each request asks for a real change.
    const int n = i % kNodes;
    proto::OutboxMessage m{.Capabilities = proto::BaseCapabilities(),
                           .Type = std::string(proto::kResourceModify)};
    m.Data.ResourceModify = proto::ResourceModify{
        .Name = "share-" + std::to_string(n) + "-" + std::to_string(i % kResources),
        .Resource =
            proto::ClusterResource{.Priority = 20 + i, .Path = "/moved/" + std::to_string(i)},
        .Operation = std::string(proto::kResourceOperationSet)};
    msgs.push_back(std::move(m));
  }
  // The messages are already built, so the time covers queuing them and waiting for the resulting
  // writes.
  const auto start = Clock::now();
  for (int i = 0; i < kRequests; ++i) {
    if (!mailbox::PutNodeOutbox(bg, *store, NodeId(i % kNodes), msgs[i])) return 0;
  }
  // Only puts of the state key count towards the total. A closed channel or a watch error ends the
  // run with 0; other events are passed over.
  for (int seen = 0; seen < kRequests;) {
    auto ev = writes.Recv(bg);
    if (!ev || ev->Type == keyvalue::WatchError) return 0;
    if (ev->Type == keyvalue::KeyPut) ++seen;
  }
  // Taken before the teardown, so closing costs nothing in the rate; 300 requests in 10 s give 30.
  const double rate = kRequests / Seconds(Clock::now() - start);
  watcher->Close();
  // The loop stops before the heartbeat watcher it was given is closed.
  loop.Stop();
  hb->Close();
  return rate;
}

// "schedule" answered at once: every resource of the list file goes to the next of the
// other nodes in turn.
base::Error Place(const scripting::FakeScripts::Call& c, const std::vector<std::string>& targets) {
  std::string list;
  for (const auto& e : c.ops.Environment) {
    if (e.starts_with("RESOURCE_LIST_FILE=")) list = e.substr(19);
  }
  std::ifstream in(list);
  std::string out, name, priority, path;
  for (size_t i = 0; std::getline(in, name) && std::getline(in, priority) && std::getline(in, path);
       ++i) {
    out += "x " + targets[i % targets.size()] + " " + name + "\n";
  }
  scripting::StringReader r(out);
  c.ops.OutputHandler(r);
  return nullptr;
}

// Seconds from the crash batch of node 1 to the last of its relocation replies written; a
// negative value when the run failed.
double Evacuation(const globalstate::Cluster& c) {
  monitor::testing::loopFixture f;
  scripting::FakeScripts scripts;
  std::vector<std::string> targets;
  for (int n = 0; n < kNodes; ++n) {
    if (n != 1) targets.push_back(NodeId(n));
  }
  scripts.Answer = [&](const base::Context&, const scripting::FakeScripts::Call& call) {
    return call.name == "schedule" ? Place(call, targets) : base::Error();
  };
  scripts.calls = base::Chan<scripting::FakeScripts::Call>(1 << 12);
  f.scripts = &scripts;
  f.store->SetNode(NodeId(0), "10.2.0.0");
  f.Seed(c);
  for (const auto& id : targets) f.Heartbeat(id, "7");
  monitor::testing::SimulatedAgents agents(f.store,
                                           std::set<std::string>(targets.begin(), targets.end()));
  if (agents.Start() || f.Start() || !f.cmds.WaitFor("gate Start")) return -1;
  // The batch's write, the broadcast, the evacuation's write, then one per reply.
  const size_t writes = 3 + kResources;
  const auto start = Clock::now();
  if (!f.crash->crash.Send(base::Background(),
                           {{.NodeId = NodeId(1), .ClientId = "5", .Reboot = true}})) {
    return -1;
  }
  if (!f.kv->WaitWrites(writes)) return -1;
  const double took = Seconds(Clock::now() - start);
  f.loop->Stop();
  agents.Stop();
  if (f.kv->Writes().size() != writes || agents.Failure()) return -1;
  return took;
}

}  // namespace

int main() {
  logging::StandardLogger().SetLevel(logging::Level::Error);
  const globalstate::Cluster c = MakeCluster();
  const double floor = CompressionRate(c);
  const double rate = RequestRate(c);
  std::printf("state: %d nodes x %d resources\n", kNodes, kResources);
  std::printf("admitted resource_modify requests/s: %10.1f\n", rate);
  std::printf("level-9 compressions of the state/s: %10.1f\n", floor);
  std::printf("ratio (goal >= 0.85):                %10.3f\n", floor > 0 ? rate / floor : 0);

  std::vector<double> runs;
  for (int i = 0; i < kEvacuationRuns; ++i) runs.push_back(Evacuation(c));
  std::sort(runs.begin(), runs.end());
  const double budget = 2.0 * kResources / floor;
  std::printf("evacuation of %d resources, crash batch to last reply applied (s):", kResources);
  for (double r : runs) std::printf(" %.3f", r);
  std::printf("\n2 x %d level-9 compressions of the state (s):       %.3f\n", kResources, budget);
  std::printf("median / budget (goal <= 1):                        %.3f\n",
              runs[runs.size() / 2] / budget);
  return rate > 0 && runs.front() >= 0 ? 0 : 1;
}
