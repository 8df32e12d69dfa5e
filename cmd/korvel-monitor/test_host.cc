// Runs the whole daemon entry in this process on the in-memory store (or on the stand-in's
// engine), for the entry's tests and the resident-size and failover benchmarks. The
// environment picks the faults:
//   KORVEL_TEST_CONFIG   path of the local configuration file; its directory holds the
//                        files of the real loops (mount table, mount, boot marker, stores)
//   KORVEL_TEST_STORE    "unreachable": the store never answers a cluster-status query;
//                        "sim": the main client is the storage-cluster backend over the
//                        stand-in's engine in this process, on the real clock, with the real
//                        loops (needs KORVEL_TEST_MASTER); the other nodes' heartbeats live 1 s
//   KORVEL_TEST_UNFENCE  "fail": the "fence" scripts fail
//   KORVEL_TEST_IDLE     "restart": the idle loop reports a key-value error that needs a new
//                        client; "reboot": it reports a reboot request; "real": the daemon's
//                        own idle loop with its active and agent loops, on a storage mount
//                        of the test's own (this node follows another node's leader)
//   KORVEL_TEST_SEED     with "real": "heartbeat" puts the mount client's heartbeat, which
//                        the idle loop answers with the boot timestamp; "reboot" then also
//                        puts a reboot request into the node's inbox once the boot is recorded
//   KORVEL_TEST_LOCK     "real": lock memory as the daemon does (default: not locked)
//   KORVEL_TEST_STACKS   "default": keep the platform's thread stack size
//   KORVEL_TEST_ARENAS   "default": keep the platform's malloc arena limit
//   KORVEL_TEST_WATCHDOG "fake": the watchdog runs on a fake clock that standard input drives
//   KORVEL_TEST_CLOSE    "fail": closing the log file reports an input/output error
//   KORVEL_TEST_MASTER   with "real" or "sim": a directory of hook scripts; this node's
//                        metadata server leads, so the daemon runs the master (with "real" on
//                        a fake clock of its own), and the scripts of the directory run for
//                        real (the others are printed)
//   KORVEL_TEST_NODES    with KORVEL_TEST_MASTER: the other nodes, "<id>=<res>,<res> ..."
//                        ("<id>=*<n>": n resources "<id>-1" to "<id>-<n>"),
//                        registered with live heartbeats (client "5") and played by simulated
//                        agents; this node is registered with roles disabled
//   KORVEL_TEST_PER_HOUR with KORVEL_TEST_MASTER: the stored NODE_CRASH_PER_HOUR_THRESHOLD,
//                        every other node with one crash ten minutes before the clock's start
// Every script run is printed to standard output as "script <name> <env...>", and
// "client created" when the main client is made (the signal handlers are installed by
// then), "metrics listening <port>" once /metrics is served, "boot recorded" once the boot
// is recorded (timestamp and marker), "idle loop built <n>" for every instance of the real
// idle loop, and "inbox messages <n>" when the process leaves through the entry's exit.
// With the real idle loop (or "sim"), standard input takes lines "<seq> <command> [argument]" and each
// is answered with "done <seq>" once it has been carried out:
//   cut          cluster-status queries and reads fail
//   cut-status   cluster-status queries fail; everything else works
//   hang         cluster-status queries hang until their context ends or heal
//   heal         undoes cut, cut-status, hang and fail-fence
//   watch-error  every running watch ends with an error
//   fail-fence   "fence" scripts fail from now on
//   settle       waits until the watchdog has seen its first answer (on the fake clock)
//   periods <n>  lets n check periods pass on the fake clock, each answered
//   advance <s>  advances the fake clock by s seconds
//   next         advances the fake clock to its earliest armed timer
//   end-grace    waits for the grace period's timer (beside the checker's), advances past it
// and, with KORVEL_TEST_MASTER:
//   expire <id>  the node's heartbeat expires; done once the master restarted its crash grace
//   return <id>  the node's heartbeat is back; done as for expire
//   timer <ns>   waits for a timer of the master's clock due in ns, then advances to it
//   later <ns>   advances the master's clock by ns
//   resume <id>  a node_resume request for the node (with the per-hour threshold's token
//                where the cluster has suspension tokens)
//   await <text> waits until the cluster's summary (Summary below) is the text; on the
//                deadline prints "await failed: <summary>"
//   keep <id>    the node's heartbeat is (again) present and kept
//   failover <id> on the stand-in: times the node's failover (Failover below)
//   compress     prints one level-9 compression's time of the stored state's record
#include <fmt/format.h>
#include <prometheus/text_serializer.h>
#include <sched.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "cmd/korvel-monitor/entry.h"
#include "cmd/korvel-monitor/thread_stacks.h"
#include "pkg/base/select.h"
#include "pkg/keyvalue/backend/belvarin-kv/belvarin.h"
#include "pkg/keyvalue/backend/fake/client.h"
#include "pkg/keyvalue/backend/fake/faulty.h"
#include "pkg/keyvalue/error.h"
#include "pkg/korvel/globalconf/store.h"
#include "pkg/korvel/globalstate/cluster.h"
#include "pkg/korvel/globalstate/node.h"
#include "pkg/korvel/kvclient/cluster/state.h"
#include "pkg/korvel/kvclient/codec.h"
#include "pkg/korvel/kvclient/conversion/conversion.h"
#include "pkg/korvel/kvclient/keygen.h"
#include "pkg/korvel/kvclient/mailbox/mailbox.h"
#include "pkg/korvel/monitor/active_loop.h"
#include "pkg/korvel/monitor/agent_loop.h"
#include "pkg/korvel/monitor/daemon_errors.h"
#include "pkg/korvel/monitor/idle_loop.h"
#include "pkg/korvel/monitor/test_util.h"
#include "pkg/korvel/monitor/testing/simulated_agents.h"
#include "pkg/korvel/proto/inbox_message.h"
#include "pkg/korvel/proto/outbox_message.h"
#include "pkg/scripting/fake.h"
#include "pkg/scripting/options.h"
#include "pkg/sighandler/sighandler.h"
#include "sim/cluster.h"
#include "sim/hooks.h"

namespace {

using namespace korvel;
namespace fs = std::filesystem;

constexpr const char* kNode = "0123456789abcdef";
constexpr const char* kLeader = "fedcba9876543210";
constexpr const char* kCluster = "c1";
constexpr const char* kMountClient = "7";

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

class PrintingScripts : public scripting::Interface {
 public:
  base::Error RunAll(const base::Context& ctx, std::string_view name,
                     const std::vector<scripting::Op>& ops) override {
    scripting::ScriptOps applied;
    applied.Apply(ops);
    // Decided before the line is printed: a test that saw the line may change the outcome
    // of the next run only.
    const bool fails =
        name == "fence" && (Env("KORVEL_TEST_UNFENCE") == "fail" || failFence.load());
    std::string line = "script " + std::string(name);
    for (const auto& e : applied.Environment) line += " " + e;
    Say(line);
    const std::string hooks = Env("KORVEL_TEST_MASTER");
    if (!hooks.empty() && fs::exists(fs::path(hooks) / name)) {
      const auto start = std::chrono::steady_clock::now();
      base::Error err = scripting::DirScriptsForTest(hooks).RunAll(ctx, name, ops);
      const auto took = std::chrono::steady_clock::now() - start;
      // The master's own runs: the broadcast's "notify" on this node is its agent's.
      bool broadcast = false;
      for (const auto& e : applied.Environment) broadcast |= e.starts_with("EVENT_ID=");
      if (!broadcast) {
        std::lock_guard<std::mutex> l(mu_);
        (name == "unregister" ? parallel_ : sequential_) += took;
      }
      return err;
    }
    return fails ? base::New("fence failed") : nullptr;
  }
  // The master's hook scripts' own time since the last call: the runs one after another,
  // and the parallel unregister runs spread over the processors the process may use.
  double TakeScriptTime() {
    cpu_set_t set;
    CPU_ZERO(&set);
    const int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    std::lock_guard<std::mutex> l(mu_);
    const double s = std::chrono::duration<double>(sequential_).count() +
                     std::chrono::duration<double>(parallel_).count() / std::max(cpus, 1);
    sequential_ = parallel_ = {};
    return s;
  }
  std::atomic<bool> failFence{false};

 private:
  std::mutex mu_;  // guards the two times
  std::chrono::steady_clock::duration sequential_{}, parallel_{};
};

// The master's side of the host: its fake clock, the other nodes and their agents.
constexpr const char* kOtherClient = "5";
constexpr base::Duration kCrashGrace = std::chrono::nanoseconds(3333333333);
const base::Time kMasterStart = base::Time::Date(2026, 1, 1, 0, 0, 0, 0);

base::FakeClock& MasterClock() {
  static base::FakeClock clock(kMasterStart);
  return clock;
}

// KORVEL_TEST_NODES: node id -> its resources.
std::map<std::string, std::vector<std::string>> OtherNodes() {
  std::map<std::string, std::vector<std::string>> out;
  std::istringstream in(Env("KORVEL_TEST_NODES"));
  for (std::string word; in >> word;) {
    const size_t eq = word.find('=');
    const std::string id = word.substr(0, eq);
    std::vector<std::string>& rs = out[id];
    if (eq == std::string::npos) continue;
    if (word[eq + 1] == '*') {  // "<id>=*<n>": n resources named <id>-<i>
      for (int i = 1, n = std::atoi(word.c_str() + eq + 2); i <= n; ++i) {
        rs.push_back(id + "-" + std::to_string(i));
      }
      continue;
    }
    std::istringstream list(word.substr(eq + 1));
    for (std::string r; std::getline(list, r, ',');) {
      if (!r.empty()) rs.push_back(r);
    }
  }
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

std::string HeartbeatKey(const std::string& node, const std::string& client) {
  return "/ha/client/" + node + "/" + client + "/heartbeat";
}

// The other nodes' heartbeats: on the in-memory store present until expired by command, on
// the stand-in kept alive with a short time-to-live until stopped.
struct OtherHeartbeats {
  std::function<base::Error(const std::string& id)> Start;
  std::function<void(const std::string& id)> Stop;
};
OtherHeartbeats& Heartbeats() {
  static OtherHeartbeats h;
  return h;
}

// KORVEL_TEST_STORE=sim: the stand-in's engine in this process, one metadata server (this
// node's, leading) on the real clock; the other nodes' heartbeats live for 1 s and are
// renewed every 100 ms while kept.
class SimStore {
 public:
  SimStore() {
    sim::Options o;
    o.name = kCluster;
    o.servers = {{1, kNodeHostId, "127.0.0.1:7001", true}};
    o.leader = 1;
    o.clock = &base::SystemClock();
    cluster_ = sim::Cluster::Create(o);
    sim::SetHostIdForTest(kNodeHostId);
    keeper_ = std::jthread([this](std::stop_token stop) {
      std::unique_lock<std::mutex> l(mu_);
      for (;;) {
        cv_.wait_for(l, stop, std::chrono::milliseconds(100), [] { return false; });
        if (stop.stop_requested()) return;
        for (const auto& id : kept_) cluster_->KeepAlive(HeartbeatKey(id, kOtherClient));
      }
    });
  }
  base::Error Start(const std::string& id) {
    cluster_->Put(HeartbeatKey(id, kOtherClient), "hb", 1);
    std::lock_guard<std::mutex> l(mu_);
    kept_.insert(id);
    return nullptr;
  }
  void Stop(const std::string& id) {
    std::lock_guard<std::mutex> l(mu_);
    kept_.erase(id);
  }
  sim::Cluster& Cluster() { return *cluster_; }

  static constexpr uint64_t kNodeHostId = 0x0123456789abcdef;  // kNode

 private:
  std::shared_ptr<sim::Cluster> cluster_;
  std::mutex mu_;  // guards kept_
  std::condition_variable_any cv_;
  std::set<std::string> kept_;
  std::jthread keeper_;  // last: ends before what it uses
};

monitor::testing::SimulatedAgents* agents = nullptr;  // set once, before the daemon runs

// One line: the stored lockout, the lockout metric, each node as id=status:resources, the
// resources in transition (target/source/name) and broken, and what the simulated agents
// received, each list sorted but the last.
std::string Summary(keyvalue::Interface& store) {
  std::string metric = "unset";
  const std::string text =
      prometheus::TextSerializer().Serialize(instrumentation::DefaultRegistry()->Collect());
  std::istringstream lines(text);
  for (std::string l; std::getline(lines, l);) {
    const std::string head = "korvel_lockout_status{status=\"";
    if (l.starts_with(head) && l.ends_with("} 1")) {
      metric = l.substr(head.size(), l.find('"', head.size()) - head.size());
    }
  }
  auto c = cluster::LoadState(base::Background(), store);
  if (!c) return "no state: " + c.error().Text();
  std::string out = "lockout=" + c->Lockout + " metric=" + metric;
  for (const auto& [id, n] : c->Nodes) {
    std::vector<std::string> rs;
    for (const auto& [name, r] : n.Resources.Content) rs.push_back(name);
    out += " " + id + "=" + n.Status + ":" + Join(rs, ",");
  }
  std::vector<std::string> moving, broken;
  for (const auto& [target, sources] : c->Transition) {
    for (const auto& [source, rs] : sources) {
      for (const auto& [name, r] : rs) moving.push_back(target + "/" + source + "/" + name);
    }
  }
  for (const auto& [name, r] : c->Broken) broken.push_back(name);
  out += " transition=" + Join(moving, ",") + " broken=" + Join(broken, ",");
  out += " received=" + Join(agents ? agents->Received() : std::vector<std::string>{}, ",");
  return out;
}

// Waits until the summary is `want`, woken by every state write and agent message; the
// lockout metric has no event of its own, so it is looked at again every 10 ms.
void Await(keyvalue::Interface& store, const std::string& want) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(60));
  auto w = store.NewWatcher(ctx);
  base::Chan<keyvalue::KeyWatchEvent> writes = w->Watch(cluster::kStateKey);
  std::string got = Summary(store);
  while (got != want && !ctx.Err()) {
    base::Select()
        .Done(ctx, [] {})
        .Recv(writes, [](auto) {})
        .Recv(agents ? agents->Changed() : base::Chan<base::Unit>(), [](auto) {})
        .Recv(base::SystemClock().After(std::chrono::milliseconds(10)), [](auto) {})
        .Wait();
    got = Summary(store);
  }
  w->Close();
  if (got != want) Say("await failed: " + got);
}

// Times the failover of a node on the real clock, from the stop of its heartbeat until each
// of its resources is on another node's list with nothing left in transition; prints
// "failover <seconds> scripts <seconds of the master's hook scripts> resources <n>".
void Failover(keyvalue::Interface& store, PrintingScripts& scripts, const std::string& id) {
  const base::Context bg = base::Background();
  auto before = cluster::LoadState(bg, store);
  if (!before || !before->Nodes.contains(id)) return Say("failover failed: no node " + id);
  const std::map<std::string, globalstate::Resource> held = before->Nodes.at(id).Resources.Content;
  const size_t answered = agents->Answered();
  scripts.TakeScriptTime();
  auto [ctx, cancel] = base::WithTimeout(bg, std::chrono::minutes(5));
  const auto start = std::chrono::steady_clock::now();
  Heartbeats().Stop(id);
  if (!agents->WaitAnswered(answered + held.size(), std::chrono::minutes(5))) {
    return Say("failover failed: not every resource was relocated");
  }
  auto w = store.NewWatcher(ctx);
  base::Chan<keyvalue::KeyWatchEvent> writes = w->Watch(cluster::kStateKey);
  auto done = [&] {
    auto c = cluster::LoadState(bg, store);
    if (!c || !c->Transition.empty() || !c->Nodes.at(id).Resources.Content.empty()) return false;
    size_t found = 0;
    for (const auto& [node, n] : c->Nodes) {
      for (const auto& [name, r] : held) found += n.Resources.Content.contains(name);
    }
    return found == held.size();
  };
  while (!done() && !ctx.Err()) {
    base::Select().Done(ctx, [] {}).Recv(writes, [](auto) {}).Wait();
  }
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  w->Close();
  if (ctx.Err()) return Say("failover failed: the relocations were not applied");
  Say(fmt::format("failover {:.3f} scripts {:.3f} resources {}", took, scripts.TakeScriptTime(),
                  held.size()));
}

// Prints "compression <seconds>": one level-9 compression of the stored state's record.
void Compression(keyvalue::Interface& store) {
  auto c = cluster::LoadState(base::Background(), store);
  if (!c) return Say("compression failed: " + c.error().Text());
  auto json = kvclient::EncodeJSON(conversion::MakeStoredCluster(*c));
  if (!json) return Say("compression failed: " + json.error().Text());
  std::vector<Bytef> out(compressBound(json->size()));
  constexpr int kRuns = 5;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRuns; ++i) {
    uLongf len = out.size();
    compress2(out.data(), &len, reinterpret_cast<const Bytef*>(json->data()), json->size(), 9);
  }
  Say(fmt::format(
      "compression {:.4f}",
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / kRuns));
}

// The main client: the faults of Faulty, and cluster-status queries that hang on command.
class HostClient : public keyvalue::fake::Faulty {
 public:
  using Faulty::Faulty;
  base::Result<keyvalue::ClusterStatus> ClusterStatus(const base::Context& ctx) override {
    base::Chan<base::Unit> hung;
    {
      std::lock_guard<std::mutex> l(mu_);
      hung = hung_;
    }
    if (!hung.IsNull()) {
      base::Select().Done(ctx, [] {}).Recv(hung, [](auto) {}).Wait();
      if (auto err = ctx.Err()) return base::Unexpected(err);
    }
    return Faulty::ClusterStatus(ctx);
  }
  void Hang() {
    std::lock_guard<std::mutex> l(mu_);
    if (hung_.IsNull()) hung_ = base::Chan<base::Unit>(0);
  }
  void Release() {
    std::lock_guard<std::mutex> l(mu_);
    if (!hung_.IsNull()) hung_.Close();
    hung_ = {};
  }

 private:
  std::mutex mu_;                // guards hung_
  base::Chan<base::Unit> hung_;  // closed to release the hanging queries; null: no hang
};

// Counts the instances of the idle loop its builder makes.
class CountingBuilder : public loop::Builder {
 public:
  explicit CountingBuilder(std::shared_ptr<loop::Builder> inner) : inner_(std::move(inner)) {}
  std::unique_ptr<loop::Loop> Build() override {
    Say("idle loop built " + std::to_string(++built_));
    return inner_->Build();
  }

 private:
  const std::shared_ptr<loop::Builder> inner_;
  int built_ = 0;  // Build is called by the guard, one at a time
};

// The boot marker of the real loops; the seeder waits until the boot is fully recorded.
class SignallingMarker : public monitor::rbt {
 public:
  using rbt::rbt;
  base::Error Update() override {
    base::Error err = rbt::Update();
    if (!err) updated.TrySend(base::Unit{});
    return err;
  }
  base::Chan<base::Unit> updated{1};
};

// Stands in for the idle loop: reports the configured error as soon as it has started.
class StandInIdleLoop : public loop::Loop {
 public:
  base::Chan<base::Error> Error() override { return errorch_; }
  base::Error Start(const base::Context&) override {
    const std::string mode = Env("KORVEL_TEST_IDLE");
    if (mode == "restart") errorch_.TrySend(keyvalue::NewRestartError(base::New("session lost")));
    if (mode == "reboot") errorch_.TrySend(monitor::NewRebootRequest({"REBOOT_REASON=test"}));
    return nullptr;
  }
  void Stop() override {}

 private:
  base::Chan<base::Error> errorch_{1};
};

class StandInBuilder : public loop::Builder {
 public:
  std::unique_ptr<loop::Loop> Build() override { return std::make_unique<StandInIdleLoop>(); }
};

// The cluster the real loops find: another node's metadata server leads, this node's
// follows, and both nodes are registered.
// With KORVEL_TEST_MASTER this node's server leads instead and the other nodes are those of
// KORVEL_TEST_NODES, each with a live heartbeat.
void SeedMembers(keyvalue::fake::Client& store) {
  if (!Env("KORVEL_TEST_MASTER").empty()) {
    store.SetMembers({{{"10.0.0.1:2379"}, keyvalue::MemberStatusLeader, kNode}});
  } else {
    store.SetMembers({{{"10.0.0.2:2379"}, keyvalue::MemberStatusLeader, kLeader},
                      {{"10.0.0.1:2379"}, keyvalue::MemberStatusFollower, kNode}});
  }
}

void SeedCluster(keyvalue::Interface& store) {
  const bool master = !Env("KORVEL_TEST_MASTER").empty();
  auto c = globalstate::NewCluster();
  base::Error err;
  if (master) {
    // Problem reports (so that the crash's report can be turned off) and suspend tokens.
    const std::pair<std::string, std::string> caps = {
        std::string(proto::kAnnotationNodeCapabilities),
        fmt::format("{},{},{}", proto::kCapBasic, proto::kCapPr, proto::kCapObNst)};
    c.Nodes[kNode] =
        globalstate::NewNodeBuilder()
            .Address("10.0.0.1")
            .Annotations({caps, {std::string(proto::kAnnotationNodeDisableRoles), "yes"}})
            .Build();
    // No problem report on a crash: its upload would leave the machine.
    std::map<std::string, std::string> settings = {{"COLLECT_PROBLEM_REPORT_ON_NODE_CRASH", "no"}};
    const std::string perHour = Env("KORVEL_TEST_PER_HOUR");
    if (!perHour.empty()) settings["NODE_CRASH_PER_HOUR_THRESHOLD"] = perHour;
    int host = 10;
    for (const auto& [id, resources] : OtherNodes()) {
      globalstate::ResourceMap rs;
      for (const auto& r : resources) rs[r] = {.Priority = 1, .Path = "/exports/" + r};
      c.Nodes[id] = globalstate::NewNodeBuilder()
                        .Address("10.0.0." + std::to_string(host++))
                        .Annotations({caps})
                        .Resources(std::move(rs))
                        .Build();
      if (!perHour.empty()) {
        c.Nodes[id].CrashHistory = {kMasterStart - std::chrono::minutes(10)};
      }
      if (!err) err = Heartbeats().Start(id);
    }
    c.UpdateCapabilities();
    if (!err) err = cluster::StoreState(base::Background(), store, c);
    if (!err) {
      auto conf = globalconf::Load(base::Background(), store);
      if (!conf) err = conf.error();
      if (!err) err = conf->Apply(settings);
      if (!err) err = globalconf::Store(base::Background(), store, *conf);
    }
  } else {
    c.Nodes[kLeader] = globalstate::NewNodeBuilder().Address("10.0.0.2").Build();
    c.Nodes[kNode] = globalstate::NewNodeBuilder().Address("10.0.0.1").Build();
    c.UpdateCapabilities();
    err = cluster::StoreState(base::Background(), store, c);
  }
  if (err) {
    Say("seed failed: " + err.Text());
    std::_Exit(3);
  }
}

// Puts the mount client's heartbeat; once the idle loop has recorded the boot in answer
// (timestamp, then marker), puts a reboot request when asked, so that the agent loop finds
// the marker and the request's generation is the later one.
void Seed(std::shared_ptr<keyvalue::fake::Client> store, SignallingMarker& marker, bool reboot) {
  std::string hb = std::string("/ha/client/") + kNode + "/" + kMountClient + "/heartbeat";
  if (auto err = store->Put(base::Background(), hb, "hb")) Say("seed failed: " + err.Text());
  marker.updated.Recv();
  Say("boot recorded");
  if (!reboot) return;
  proto::InboxMessage msg =
      proto::NewInboxMessage(proto::BaseCapabilities(), std::string(proto::kRebootRequest));
  msg.Data.RebootRequest =
      proto::RebootRequest{proto::ExecuteRequest{"reboot", {"REBOOT_REASON=seeded"}}, std::nullopt};
  auto kv = mailbox::PrepareInboxMessage(msg, kNode);
  if (!kv) {
    Say("seed failed: " + kv.error().Text());
    return;
  }
  if (auto err = store->Put(base::Background(), kv->Key, kv->Value)) {
    Say("seed failed: " + err.Text());
  }
}

SignallingMarker& Marker(const fs::path& dir) {
  static SignallingMarker marker((dir / "run").string(), (dir / "run" / "boot").string());
  return marker;
}

// The daemon's own idle loop, with every path it reaches moved into dir.
std::shared_ptr<loop::Builder> RealIdleLoop(std::shared_ptr<keyvalue::Interface> client,
                                            scripting::Interface& scripts, const fs::path& dir) {
  monitor::testing::WriteFile(dir / "mounts", std::string("belvarin://") + kCluster + " " +
                                                  (dir / "mnt").string() + " fuse rw 0 0\n");
  monitor::testing::WriteFile(dir / "mnt" / ".marlox.info" / "clientid",
                              std::string(kMountClient) + "\n");
  fs::create_directories(dir / "pr");
  fs::create_directories(dir / "cr");
  SignallingMarker& marker = Marker(dir);
  const storage::MountTable mounts{.Path = (dir / "mounts").string()};

  auto active = std::make_shared<monitor::ActiveLoopBuilder>();
  active->Client = client;
  active->Seams.Scripts = &scripts;
  // On the stand-in the master keeps real time, as its heartbeats do.
  if (!Env("KORVEL_TEST_MASTER").empty() && Env("KORVEL_TEST_STORE") != "sim") {
    active->Seams.Clock = &MasterClock();
  }
  // Should this node lead, its master gets a view of the same store.
  active->Seams.NewClient = [client](const base::Context&, const keyvalue::config::Backend&)
      -> base::Result<std::shared_ptr<keyvalue::Interface>> { return client; };

  auto b = std::make_shared<monitor::IdleLoopBuilder>();
  b->Client = client;
  b->Scripts = &scripts;
  b->Seams.ActiveLoop = active;
  b->Seams.AgentLoop = std::make_shared<monitor::AgentLoopBuilder>(
      client, std::vector<monitor::AgentLoopOp>{
                  monitor::WithRuntimeBootTimestamp(marker), monitor::WithScripts(scripts),
                  monitor::WithProblemReportStorePath((dir / "pr").string()),
                  monitor::WithCoredumpStorePath((dir / "cr").string()),
                  monitor::WithMountTableForTest(mounts)});
  b->Seams.BootMarker = std::shared_ptr<monitor::runtimeBootTimestamp>(
      &marker, [](monitor::runtimeBootTimestamp*) {});
  b->Seams.Mounts = mounts;
  b->Seams.Upgrade.FlagPath = (dir / "upgrade").string();
  b->Seams.Upgrade.Mounts = mounts;
  b->Seams.Upgrade.Runner = &scripts;
  b->Seams.LocalConfigPath = (dir / "korvel.json").string();
  return std::make_shared<CountingBuilder>(b);
}

// Carries out the commands of standard input (see the top of this file).
// client: null on the stand-in, where only the master's commands serve.
void Control(HostClient* client, keyvalue::Interface& store, PrintingScripts& scripts,
             base::FakeClock& clock) {
  using Op = keyvalue::fake::Faulty::Op;
  const base::Error down = base::New("store is unreachable");
  const base::Duration period = std::chrono::nanoseconds(3333333333);  // the default timeout / 3
  uint64_t arms = 0;
  // Read with read(2), not stdio: a reader blocked inside stdin's lock would hold up the
  // fflush(nullptr) on the way out.
  std::string pending;
  char buf[256];
  for (;;) {
    size_t eol = pending.find('\n');
    if (eol == std::string::npos) {
      ssize_t n = ::read(0, buf, sizeof buf);
      if (n <= 0) return;
      pending.append(buf, static_cast<size_t>(n));
      continue;
    }
    std::string line = pending.substr(0, eol);
    pending.erase(0, eol + 1);
    std::istringstream in(line);
    std::string seq, cmd, rest;
    in >> seq >> cmd;
    std::getline(in >> std::ws, rest);
    int64_t arg = std::atoll(rest.c_str());
    base::FakeClock& master = MasterClock();
    const auto limit = std::chrono::seconds(60);
    if (cmd == "expire" || cmd == "return") {
      const base::Time grace = master.Now() + kCrashGrace;
      if (cmd == "expire") {
        Heartbeats().Stop(rest);
      } else if (auto err = Heartbeats().Start(rest)) {
        Say("heartbeat failed: " + err.Text());
      }
      if (!master.BlockUntilTimerAt(grace, limit)) Say("no crash grace armed");
    } else if (cmd == "keep") {
      if (auto err = Heartbeats().Start(rest)) Say("heartbeat failed: " + err.Text());
    } else if (cmd == "failover") {
      Failover(store, scripts, rest);
    } else if (cmd == "compress") {
      Compression(store);
    } else if (!client) {
      Say("unknown command " + cmd);
    } else if (cmd == "later") {
      master.Advance(std::chrono::nanoseconds(arg));
    } else if (cmd == "timer") {
      const base::Duration d = std::chrono::nanoseconds(arg);
      if (!master.BlockUntilTimerAt(master.Now() + d, limit)) Say("no timer armed");
      master.Advance(d);
    } else if (cmd == "resume") {
      proto::OutboxMessage m{.Capabilities = proto::BaseCapabilities(),
                             .Type = std::string(proto::kNodeResume)};
      m.Data.NodeResume = proto::NodeResume{.NodeId = rest};
      // As the tool asks: by token where the cluster knows them.
      auto c = cluster::LoadState(base::Background(), store);
      if (c && c->Capabilities.Contain(proto::kCapObNst)) {
        m.Data.NodeResume->Tokens = {"node_crash_per_hour_threshold"};
      }
      if (auto key = mailbox::PutNodeOutbox(base::Background(), store, kNode, m); !key) {
        Say("resume failed: " + key.error().Text());
      }
    } else if (cmd == "await") {
      Await(store, rest);
    } else if (cmd == "cut" || cmd == "cut-status") {
      client->Inject(Op::ClusterStatus, {.err = down});
      if (cmd == "cut") client->Inject(Op::Get, {.err = down});
    } else if (cmd == "hang") {
      client->Hang();
    } else if (cmd == "heal") {
      client->Heal(Op::ClusterStatus);
      client->Heal(Op::Get);
      client->Release();
      scripts.failFence.store(false);
    } else if (cmd == "watch-error") {
      client->InjectWatchError(base::New("watch broke"));
    } else if (cmd == "fail-fence") {
      scripts.failFence.store(true);
    } else if (cmd == "settle") {
      // The countdown, the checker's period after the first answer, the countdown again.
      arms = 3;
      clock.BlockUntilArms(arms);
    } else if (cmd == "periods") {
      for (int64_t i = 0; i < arg; ++i) {
        clock.Advance(period);
        arms += 2;  // the checker's next period and the countdown restarted by the answer
        clock.BlockUntilArms(arms);
      }
    } else if (cmd == "advance") {
      clock.Advance(std::chrono::seconds(arg));
    } else if (cmd == "next") {
      clock.BlockUntilArmed(1);
      clock.Advance(*clock.NextDeadline());
    } else if (cmd == "end-grace") {
      // While fenced only the checker's next period (or back-off) is armed; the grace
      // period's timer makes two. Its answer during the grace period is then the next
      // one should the unfence fail.
      clock.BlockUntilArmed(2);
      clock.Advance(std::chrono::seconds(10));
    } else {
      Say("unknown command " + cmd);
    }
    Say("done " + seq);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (Env("KORVEL_TEST_STACKS") != "default") korvel_monitor::SetDefaultThreadStack();
  if (Env("KORVEL_TEST_ARENAS") != "default") korvel_monitor::BoundMallocArenas();
  sighandler::Setup();
  static PrintingScripts scripts;
  static std::shared_ptr<keyvalue::fake::Client> store;
  static std::jthread seeder;
  static std::jthread control;
  static base::FakeClock watchdogClock;
  const bool real = Env("KORVEL_TEST_IDLE") == "real";
  const fs::path dir = fs::path(Env("KORVEL_TEST_CONFIG")).parent_path();
  korvel_monitor::Options opts;
  opts.ConfigPath = Env("KORVEL_TEST_CONFIG");
  opts.Scripts = &scripts;
  if (Env("KORVEL_TEST_LOCK") != "real") opts.LockMemory = [] { return base::Error(); };
  if (Env("KORVEL_TEST_WATCHDOG") == "fake") opts.WatchdogClockForTest = &watchdogClock;
  if (Env("KORVEL_TEST_CLOSE") == "fail") {
    opts.CloseFile = [](int fd) {
      ::close(fd);
      errno = EIO;
      return -1;
    };
  }
  // The other nodes' agents, once the store holds their nodes.
  auto playOthers = [](std::shared_ptr<keyvalue::Interface> kv) {
    std::set<std::string> others;
    for (const auto& [id, rs] : OtherNodes()) others.insert(id);
    static monitor::testing::SimulatedAgents played(std::move(kv), others);
    if (auto err = played.Start()) Say("agents failed: " + err.Text());
    agents = &played;
  };
  opts.NewClient =
      [real, dir, playOthers](
          const base::Context& ctx,
          const keyvalue::config::Backend&) -> base::Result<std::shared_ptr<keyvalue::Interface>> {
    if (Env("KORVEL_TEST_STORE") == "sim") {
      static SimStore sim;
      Heartbeats() = {[](const std::string& id) { return sim.Start(id); },
                      [](const std::string& id) { sim.Stop(id); }};
      auto backend = keyvalue::belvarin_kv::New(
          ctx, {.ClusterName = kCluster, .DisableQelLogHandler = true, .MasterChangeEventDelay = 0},
          base::SystemClock());
      if (!backend) return base::Unexpected(backend.error());
      std::shared_ptr<keyvalue::Interface> kv = *backend;
      SeedCluster(*kv);
      sim.Cluster().Put(HeartbeatKey(kNode, kMountClient), "hb");
      playOthers(kv);
      control = std::jthread([kv] { Control(nullptr, *kv, scripts, watchdogClock); });
      Say("client created");
      return kv;
    }
    store = std::make_shared<keyvalue::fake::Client>();
    Heartbeats() = {[](const std::string& id) {
                      return store->Put(base::Background(), HeartbeatKey(id, kOtherClient), "hb");
                    },
                    [](const std::string& id) { store->Expire(HeartbeatKey(id, kOtherClient)); }};
    store->SetNode(kNode, "10.0.0.1");
    auto faulty = std::make_shared<HostClient>(store);
    if (Env("KORVEL_TEST_STORE") == "unreachable") {
      faulty->Inject(keyvalue::fake::Faulty::Op::ClusterStatus,
                     {.err = base::New("no metadata server answers")});
    }
    if (real) {
      // The real loops take the storage path: the settings name the mounted cluster.
      faulty->SetConfig(
          {.BelvarinKV = keyvalue::config::BelvarinKVConfig{.ClusterName = kCluster}});
      SeedMembers(*store);
      SeedCluster(*store);
      const std::string seed = Env("KORVEL_TEST_SEED");
      if (seed == "heartbeat" || seed == "reboot") {
        seeder = std::jthread([s = store, &marker = Marker(dir), reboot = seed == "reboot"] {
          Seed(s, marker, reboot);
        });
      }
      if (!Env("KORVEL_TEST_MASTER").empty()) playOthers(store);
      control = std::jthread([faulty] { Control(faulty.get(), *store, scripts, watchdogClock); });
    }
    Say("client created");
    return faulty;
  };
  opts.IdleLoop = [real, dir](std::shared_ptr<keyvalue::Interface> client) {
    return real || Env("KORVEL_TEST_STORE") == "sim" ? RealIdleLoop(std::move(client), scripts, dir)
                                                     : std::make_shared<StandInBuilder>();
  };
  opts.MetricsListeningForTest = [](int port) { Say("metrics listening " + std::to_string(port)); };
  opts.Exit = [](int code) {
    if (store) {
      auto r = store->Get(base::Background(), kvclient::KeyGen::InboxKey(kNode),
                          {keyvalue::WithPrefix()});
      if (r) Say("inbox messages " + std::to_string(r->Kvs.size()));
    }
    std::fflush(nullptr);
    _exit(code);
  };
  int code = korvel_monitor::Run(argc, argv, opts);
  std::fflush(nullptr);
  _exit(code);
}
