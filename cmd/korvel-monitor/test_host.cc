// Runs the whole daemon entry in this process on the in-memory store, for the entry's tests
// and the resident-size benchmark. The environment picks the faults:
//   KORVEL_TEST_CONFIG   path of the local configuration file; its directory holds the
//                        files of the real loops (mount table, mount, boot marker, stores)
//   KORVEL_TEST_STORE    "unreachable": the store never answers a cluster-status query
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
// Every script run is printed to standard output as "script <name> <env...>", and
// "client created" when the main client is made (the signal handlers are installed by
// then), "metrics listening <port>" once /metrics is served, "boot recorded" once the boot
// timestamp is in the store, and "inbox messages <n>" when the process leaves through the
// entry's exit.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "cmd/korvel-monitor/entry.h"
#include "cmd/korvel-monitor/thread_stacks.h"
#include "pkg/keyvalue/backend/fake/client.h"
#include "pkg/keyvalue/backend/fake/faulty.h"
#include "pkg/keyvalue/error.h"
#include "pkg/korvel/globalstate/cluster.h"
#include "pkg/korvel/globalstate/node.h"
#include "pkg/korvel/kvclient/cluster/state.h"
#include "pkg/korvel/kvclient/keygen.h"
#include "pkg/korvel/kvclient/mailbox/mailbox.h"
#include "pkg/korvel/monitor/active_loop.h"
#include "pkg/korvel/monitor/agent_loop.h"
#include "pkg/korvel/monitor/daemon_errors.h"
#include "pkg/korvel/monitor/idle_loop.h"
#include "pkg/korvel/monitor/test_util.h"
#include "pkg/korvel/proto/inbox_message.h"
#include "pkg/scripting/options.h"
#include "pkg/sighandler/sighandler.h"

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
  base::Error RunAll(const base::Context&, std::string_view name,
                     const std::vector<scripting::Op>& ops) override {
    scripting::ScriptOps applied;
    applied.Apply(ops);
    std::string line = "script " + std::string(name);
    for (const auto& e : applied.Environment) line += " " + e;
    Say(line);
    if (name == "fence" && Env("KORVEL_TEST_UNFENCE") == "fail") return base::New("fence failed");
    return nullptr;
  }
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
void SeedCluster(keyvalue::fake::Client& store) {
  store.SetMembers({{{"10.0.0.2:2379"}, keyvalue::MemberStatusLeader, kLeader},
                    {{"10.0.0.1:2379"}, keyvalue::MemberStatusFollower, kNode}});
  auto c = globalstate::NewCluster();
  c.Nodes[kLeader] = globalstate::NewNodeBuilder().Address("10.0.0.2").Build();
  c.Nodes[kNode] = globalstate::NewNodeBuilder().Address("10.0.0.1").Build();
  if (auto err = cluster::StoreState(base::Background(), store, c)) {
    Say("seed failed: " + err.Text());
    std::_Exit(3);
  }
}

// Puts the mount client's heartbeat; with a reboot, waits for the boot timestamp the idle
// loop writes in answer and then puts a reboot request, so its generation is the later one.
void Seed(std::shared_ptr<keyvalue::fake::Client> store, bool reboot) {
  auto watcher = store->NewWatcher(base::Background());
  auto events = watcher->Watch(kvclient::KeyGen::BootKey(kNode));
  std::string hb = std::string("/ha/client/") + kNode + "/" + kMountClient + "/heartbeat";
  if (auto err = store->Put(base::Background(), hb, "hb")) Say("seed failed: " + err.Text());
  for (auto ev = events.Recv(); ev; ev = events.Recv()) {
    if (ev->Type == keyvalue::KeyPut) break;
  }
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

// The daemon's own idle loop, with every path it reaches moved into dir.
std::shared_ptr<loop::Builder> RealIdleLoop(std::shared_ptr<keyvalue::Interface> client,
                                            scripting::Interface& scripts, const fs::path& dir) {
  monitor::testing::WriteFile(dir / "mounts", std::string("belvarin://") + kCluster + " " +
                                                  (dir / "mnt").string() + " fuse rw 0 0\n");
  monitor::testing::WriteFile(dir / "mnt" / ".marlox.info" / "clientid",
                              std::string(kMountClient) + "\n");
  fs::create_directories(dir / "pr");
  fs::create_directories(dir / "cr");
  static monitor::rbt marker((dir / "run").string(), (dir / "run" / "boot").string());
  const storage::MountTable mounts{.Path = (dir / "mounts").string()};

  auto active = std::make_shared<monitor::ActiveLoopBuilder>();
  active->Client = client;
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
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  if (Env("KORVEL_TEST_STACKS") != "default") korvel_monitor::SetDefaultThreadStack();
  if (Env("KORVEL_TEST_ARENAS") != "default") korvel_monitor::BoundMallocArenas();
  sighandler::Setup();
  static PrintingScripts scripts;
  static std::shared_ptr<keyvalue::fake::Client> store;
  static std::jthread seeder;
  const bool real = Env("KORVEL_TEST_IDLE") == "real";
  korvel_monitor::Options opts;
  opts.ConfigPath = Env("KORVEL_TEST_CONFIG");
  opts.Scripts = &scripts;
  if (Env("KORVEL_TEST_LOCK") != "real") opts.LockMemory = [] { return base::Error(); };
  opts.NewClient = [real](const base::Context&, const keyvalue::config::Backend&)
      -> base::Result<std::shared_ptr<keyvalue::Interface>> {
    store = std::make_shared<keyvalue::fake::Client>();
    store->SetNode(kNode, "10.0.0.1");
    auto faulty = std::make_shared<keyvalue::fake::Faulty>(store);
    if (Env("KORVEL_TEST_STORE") == "unreachable") {
      faulty->Inject(keyvalue::fake::Faulty::Op::ClusterStatus,
                     {.err = base::New("no metadata server answers")});
    }
    if (real) {
      // The real loops take the storage path: the settings name the mounted cluster.
      faulty->SetConfig(
          {.BelvarinKV = keyvalue::config::BelvarinKVConfig{.ClusterName = kCluster}});
      SeedCluster(*store);
      const std::string seed = Env("KORVEL_TEST_SEED");
      if (seed == "heartbeat" || seed == "reboot") {
        seeder = std::jthread([s = store, reboot = seed == "reboot"] { Seed(s, reboot); });
      }
    }
    Say("client created");
    return faulty;
  };
  const fs::path dir = fs::path(opts.ConfigPath).parent_path();
  opts.IdleLoop = [real, dir](std::shared_ptr<keyvalue::Interface> client) {
    return real ? RealIdleLoop(std::move(client), scripts, dir)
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
