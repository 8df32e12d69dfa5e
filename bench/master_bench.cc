// The master loop's rate of admitted outbox requests that change the state ("resource_modify"
// set, one full-state write each) on a 64-node x 200-resource cluster in the in-memory store,
// beside its floor: one zlib level-9 compression of that state's record, which every such
// request must pay at least once. Prints both rates and their ratio (the goal is 0.85 or
// more).
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "pkg/heartbeat/watcher.h"
#include "pkg/keyvalue/backend/fake/client.h"
#include "pkg/korvel/globalconf/param.h"
#include "pkg/korvel/kvclient/cluster/state.h"
#include "pkg/korvel/kvclient/codec.h"
#include "pkg/korvel/kvclient/conversion/conversion.h"
#include "pkg/korvel/kvclient/mailbox/mailbox.h"
#include "pkg/korvel/monitor/master_messages.h"
#include "pkg/korvel/monitor/testing/fake_config_monitor.h"
#include "pkg/logging/logger.h"

namespace {

using namespace korvel;
using Clock = std::chrono::steady_clock;

// Builds one cluster state, times plain compressions of its JSON, then times a running MasterLoop
// that works through queued requests against the same state. RequestRate depends on its order: the
// state is stored before the loop starts, and the watch on the state key is open before the first
// request is queued, because finished work is counted from that watch. A failed step returns a
// rate of 0, which main turns into exit status 1.
constexpr int kNodes = 64;
constexpr int kResources = 200;
constexpr int kRequests = 300;
constexpr int kCompressions = 50;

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

}  // namespace

int main() {
  // Keeps the cost of less severe log messages out of the timed run.
  logging::StandardLogger().SetLevel(logging::Level::Error);
  const globalstate::Cluster c = MakeCluster();
  const double floor = CompressionRate(c);
  const double rate = RequestRate(c);
  std::printf("state: %d nodes x %d resources\n", kNodes, kResources);
  std::printf("admitted resource_modify requests/s: %10.1f\n", rate);
  std::printf("level-9 compressions of the state/s: %10.1f\n", floor);
  std::printf("ratio (goal >= 0.85):                %10.3f\n", floor > 0 ? rate / floor : 0);
  // Only a failed run gives a non-zero status; a ratio below the goal is just printed.
  return rate > 0 ? 0 : 1;
}
