/*
 * Drives IdleLoop through its builder against a fake key-value store, a fake configuration
 * monitor, a fake clock and files in a temporary directory. Heartbeats are made by writing and
 * deleting keys in the store. The effects are read back from the channels of the stubs, from the
 * store, from files and from captured log records. Because the loop works on tasks of its own, the
 * heartbeat tests first wait for a signal, such as the start of the syncer, and then check what
 * must or must not have happened before it.
 */
#include "pkg/korvel/monitor/idle_loop.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "pkg/keyvalue/backend/fake/client.h"
#include "pkg/keyvalue/backend/fake/faulty.h"
#include "pkg/keyvalue/error.h"
#include "pkg/korvel/kvclient/boot/timestamp.h"
#include "pkg/korvel/kvclient/cluster/state.h"
#include "pkg/korvel/kvclient/codec.h"
#include "pkg/korvel/kvclient/keygen.h"
#include "pkg/korvel/monitor/daemon_errors.h"
#include "pkg/korvel/monitor/test_util.h"
#include "pkg/korvel/monitor/testing/fake_config_monitor.h"
#include "pkg/korvel/proto/outbox_message.h"
#include "pkg/logging/capture.h"
#include "pkg/scripting/fake.h"

namespace korvel::monitor {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNode = "0123456789abcdef";
// The id that the fixture writes into the mount's clientid file; an Ok heartbeat of any other
// client is ignored.
constexpr const char* kMountClient = "7";

// A stand-in for the active and the agent loop: counts its instances and can fail, at
// start or by reporting an error on the channel all its instances share.
struct StubBuilder : loop::Builder {
  struct Stub : loop::Loop {
    explicit Stub(StubBuilder& b) : b(b) {}
    base::Chan<base::Error> Error() override { return b.errors; }
    base::Error Start(const base::Context&) override {
      // A failing start returns before it signals, so started counts successful starts only.
      if (b.failStart) return b.failStart;
      b.started.Send(base::Unit{});
      return nullptr;
    }
    void Stop() override { b.stopped.Send(base::Unit{}); }
    StubBuilder& b;
  };
  std::unique_ptr<loop::Loop> Build() override { return std::make_unique<Stub>(*this); }
  base::Error failStart;  // set before the idle loop starts
  // The channels belong to the builder and not to the stub, so a test can follow starts and stops
  // across instances. Their buffers let a stub signal without a reader.
  base::Chan<base::Unit> started{16};
  base::Chan<base::Unit> stopped{16};
  base::Chan<base::Error> errors{1};
};

// A stand-in syncer: what was done to it, in order.
struct SyncerLog {
  struct Syncer : IdleLoopSyncer {
    explicit Syncer(base::Chan<std::string> log) : log(std::move(log)) {}
    void SetPeriod(base::Duration d) override { log.Send("period " + base::FormatDuration(d)); }
    void Stop() override { log.Send("stop"); }
    base::Chan<std::string> log;
  };
  // The factory and its syncers hold the channel itself, so records of all syncers arrive in one
  // sequence.
  SyncerFactory Factory() {
    return [log = log](const base::Context&, std::shared_ptr<keyvalue::Interface>,
                       base::Duration d) -> std::unique_ptr<IdleLoopSyncer> {
      log.Send("start " + base::FormatDuration(d));
      return std::make_unique<Syncer>(log);
    };
  }
  // Waits at most a minute and then returns "nothing", so a missing record shows up as a readable
  // mismatch and does not hang the test.
  std::string Next() {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::minutes(1));
    return log.Recv(ctx).value_or("nothing");
  }
  base::Chan<std::string> log{32};
};

// One node with everything the loop touches. The loop talks to the store through client, which can
// inject faults, while the helpers use store directly and are not hit by them.
struct Fixture {
  Fixture() {
    store->SetNode(kNode, "10.0.0.1");
    keyvalue::config::Backend b;
    b.BelvarinKV = keyvalue::config::BelvarinKVConfig{.ClusterName = "c1"};
    client->SetConfig(b);
    conf.Set(globalconf::WATCHDOG_TIMEOUT, globalconf::Value::OfUint(0));
    // 60 seconds is what the tests later see as "start 1m0s".
    conf.Set(globalconf::RESOURCE_SYNC_PERIOD, globalconf::Value::OfUint(60));
    // The mount table has one line for cluster c1, the name the client's settings give, and it
    // leads to the directory whose clientid file follows.
    testing::WriteFile(dir / "mounts",
                       "belvarin://c1 " + (dir / "mnt").string() + " fuse rw 0 0\n");
    testing::WriteFile(dir / "mnt" / ".marlox.info" / "clientid", std::string(kMountClient) + "\n");
  }
  // Replaces all the seams, so the boot marker, the upgrade flag, the mounts and the local
  // configuration lie in the temporary directory. Tests may still change the result before
  // building.
  IdleLoopBuilder Builder() {
    IdleLoopBuilder b;
    b.Client = client;
    b.ConfigMonitor = &conf;
    b.Clock = &clock;
    b.Scripts = &scripts;
    b.Seams.ActiveLoop = active;
    b.Seams.AgentLoop = agent;
    // A new marker object over the same path each time: what survives between builds is the file,
    // as it does between runs of the daemon.
    b.Seams.BootMarker =
        std::make_shared<rbt>((dir / "run").string(), (dir / "run" / "boot").string());
    b.Seams.Mounts = storage::MountTable{.Path = (dir / "mounts").string(), .Clock = &clock};
    b.Seams.Upgrade.FlagPath = (dir / "upgrade").string();
    b.Seams.Upgrade.Mounts = b.Seams.Mounts;
    b.Seams.Upgrade.Runner = &scripts;
    b.Seams.Upgrade.Hostname = [] { return std::optional<std::string>("host-a"); };
    b.Seams.LocalConfigPath = (dir / "korvel.json").string();
    b.Seams.NewSyncer = syncer.Factory();
    return b;
  }
  std::unique_ptr<loop::Loop> Build() { return Builder().Build(); }
  // Puts the key of one client of this node; the loop's watcher takes its appearance as an Ok
  // event.
  void Heartbeat(const std::string& clientId) {
    ASSERT_FALSE(store->Put(base::Background(),
                            std::string("/ha/client/") + kNode + "/" + clientId + "/heartbeat",
                            "hb"));
  }
  void LoseHeartbeat(const std::string& clientId) {
    ASSERT_FALSE(store->Delete(base::Background(),
                               std::string("/ha/client/") + kNode + "/" + clientId + "/heartbeat"));
  }
  // The result has two levels: the outer one says whether the read worked, which is expected here,
  // and the inner one whether a timestamp is stored.
  bool BootRecorded() {
    auto ts = boot::GetTimestamp(base::Background(), *store);
    EXPECT_TRUE(ts.has_value());
    return ts && ts->has_value();
  }
  // Reads by prefix, so it collects all messages under the node's outbox key and not just one.
  std::vector<proto::OutboxMessage> Outbox() {
    auto r = store->Get(base::Background(), kvclient::KeyGen::OutboxKey(kNode),
                        {keyvalue::WithPrefix()});
    EXPECT_TRUE(r.has_value());
    std::vector<proto::OutboxMessage> out;
    for (const auto& kv : r->Kvs) {
      proto::OutboxMessage m;
      EXPECT_FALSE(kvclient::Unmarshal(std::string_view(kv.Value.data(), kv.Value.size()), m));
      out.push_back(m);
    }
    return out;
  }
  // Members are initialised in the order written here: client wraps store and dir is taken from
  // tmp, so neither pair may be swapped.
  std::shared_ptr<keyvalue::fake::Client> store = std::make_shared<keyvalue::fake::Client>();
  std::shared_ptr<keyvalue::fake::Faulty> client = std::make_shared<keyvalue::fake::Faulty>(store);
  testing::FakeConfigMonitor conf;
  base::FakeClock clock;
  scripting::FakeScripts scripts;
  std::shared_ptr<StubBuilder> active = std::make_shared<StubBuilder>();
  std::shared_ptr<StubBuilder> agent = std::make_shared<StubBuilder>();
  SyncerLog syncer;
  testing::TempDir tmp;
  const fs::path dir = tmp.path();
};

TEST(IdleLoopTest, AnnouncesRuntimeAnnotationsOnlyForARegisteredNode) {
  struct Case {
    const char* name;
    bool registered;
    size_t messages;
  } cases[] = {{"unregistered", false, 0}, {"registered with stale annotations", true, 1}};
  // A new fixture for each case, so that no message or log record of the first case counts in the
  // second.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (c.registered) {
      auto state = globalstate::NewCluster();
      state.Nodes[kNode] = globalstate::NewNodeBuilder().Address("10.0.0.1").Build();
      ASSERT_FALSE(cluster::StoreState(base::Background(), *f.store, state));
    }
    logging::CaptureForTest cap;
    auto l = f.Build();
    ASSERT_FALSE(l->Start(base::Background()));
    // No waiting is needed before this, because the announcement is made inside Start and not on
    // the event task.
    l->Stop();
    auto out = f.Outbox();
    ASSERT_EQ(out.size(), c.messages);
    if (c.registered) {
      EXPECT_EQ(out[0].Type, "node_set_annotations");
      ASSERT_TRUE(out[0].Data.NodeSetAnnotations);
      EXPECT_EQ(out[0].Data.NodeSetAnnotations->NodeId, kNode);
      EXPECT_TRUE(cap.Has("update node annotations"));
    } else {
      EXPECT_TRUE(cap.Has("not updating node info since it is not registered in the cluster"));
    }
    EXPECT_TRUE(cap.Has("stop"));
  }
}

TEST(IdleLoopTest, ARegisteredNodeWithCurrentAnnotationsSendsNothing) {
  Fixture f;
  // The first start announces; once the master applied it, a restart has nothing to send.
  auto state = globalstate::NewCluster();
  state.Nodes[kNode] = globalstate::NewNodeBuilder().Build();
  ASSERT_FALSE(cluster::StoreState(base::Background(), *f.store, state));
  auto first = f.Build();
  ASSERT_FALSE(first->Start(base::Background()));
  first->Stop();
  auto sent = f.Outbox();
  ASSERT_EQ(sent.size(), 1u);
  // No master runs in this test, so its part is played here by merging the sent annotations into
  // the stored state.
  for (const auto& [k, v] : sent[0].Data.NodeSetAnnotations->Annotations) {
    state.Nodes[kNode].Annotations[k] = v;
  }
  ASSERT_FALSE(cluster::StoreState(base::Background(), *f.store, state));
  auto second = f.Build();
  ASSERT_FALSE(second->Start(base::Background()));
  second->Stop();
  // Still the one message of the first start: the second found the stored annotations up to date.
  EXPECT_EQ(f.Outbox().size(), 1u);
}

// The two cases fail at different depths. With the store down the first step fails, so nothing has
// started; with the agent loop failing, the active loop is already up and has to be stopped again.
TEST(IdleLoopTest, AFailedStartUndoesTheStepsBeforeIt) {
  struct Case {
    const char* name;
    bool storeDown;
    bool agentFails;
    const char* error;
    size_t activeStarts;  // each stopped again
  } cases[] = {
      {"store down", true, false, "store is down", 0},
      {"agent loop does not start", false, true, "no agent", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (c.storeDown) {
      f.client->Inject(keyvalue::fake::Faulty::Op::Get, {.err = base::New("store is down")});
    }
    if (c.agentFails) f.agent->failStart = base::New("no agent");
    auto l = f.Build();
    auto err = l->Start(base::Background());
    EXPECT_EQ(err.Text(), c.error);
    // Stop after a failed Start must neither block nor stop anything a second time.
    l->Stop();
    for (size_t i = 0; i < c.activeStarts; ++i) {
      EXPECT_TRUE(f.active->started.TryRecv());
      EXPECT_TRUE(f.active->stopped.TryRecv());
    }
    // With the expected signals taken out above, an empty channel proves that there were no
    // further starts.
    EXPECT_FALSE(f.active->started.TryRecv());
    EXPECT_FALSE(f.agent->started.TryRecv());
    // Nothing is left subscribed or armed.
    EXPECT_EQ(f.conf.Subscribers(), 0u);
    // A timer still armed on the fake clock would mean that a guard or a syncer was left behind.
    EXPECT_EQ(f.clock.Armed(), 0u);
  }
}

TEST(IdleLoopTest, AnErrorPassedUpByTheActiveOrTheAgentGuardGoesUp) {
  for (bool agent : {false, true}) {
    SCOPED_TRACE(agent ? "agent" : "active");
    Fixture f;
    auto l = f.Build();
    ASSERT_FALSE(l->Start(base::Background()));
    // A key-value error that needs a new client is fatal to the guard below.
    (agent ? f.agent : f.active)->errors.Send(keyvalue::NewRestartError(base::New("lost")));
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::minutes(1));
    auto err = l->Error().Recv(ctx);
    ASSERT_TRUE(err);
    // The error must still match the filter at the top, which it would not do if a guard had
    // wrapped it on the way.
    EXPECT_TRUE(daemonFatalErrors(*err)) << err->Text();
    EXPECT_EQ(err->Text(), "lost");
    l->Stop();
  }
}

TEST(IdleLoopTest, AnOkHeartbeatOfTheMountRecordsTheBootOnceAndRunsTheSyncer) {
  Fixture f;
  logging::CaptureForTest cap;
  auto l = f.Build();
  ASSERT_FALSE(l->Start(base::Background()));
  f.Heartbeat(kMountClient);
  EXPECT_EQ(f.syncer.Next(), "start 1m0s");
  EXPECT_TRUE(f.BootRecorded());
  EXPECT_TRUE(fs::exists(f.dir / "run" / "boot"));
  // A lost heartbeat stops the syncer; the next Ok starts it again, the boot already told.
  f.LoseHeartbeat(kMountClient);
  EXPECT_EQ(f.syncer.Next(), "stop");
  // Deleting the record makes a second announcement visible: if the loop wrote the boot again,
  // BootRecorded would turn true below.
  ASSERT_FALSE(f.store->Delete(base::Background(), kvclient::KeyGen::BootKey(kNode)));
  f.Heartbeat(kMountClient);
  EXPECT_EQ(f.syncer.Next(), "start 1m0s");
  EXPECT_FALSE(f.BootRecorded());
  l->Stop();
  // Stopping the loop must also stop the running syncer, through the cancelled context of its
  // task.
  EXPECT_EQ(f.syncer.Next(), "stop");
  EXPECT_TRUE(cap.Has("local node heartbeat status changed"));
}

// Stands for a daemon that is started again within the same boot: the marker is there, so the
// store gets no timestamp.
TEST(IdleLoopTest, WithTheMarkerPresentAnOkHeartbeatStartsTheSyncerOnly) {
  Fixture f;
  testing::WriteFile(f.dir / "run" / "boot", "");
  auto l = f.Build();
  ASSERT_FALSE(l->Start(base::Background()));
  f.Heartbeat(kMountClient);
  EXPECT_EQ(f.syncer.Next(), "start 1m0s");
  EXPECT_FALSE(f.BootRecorded());
  l->Stop();
}

TEST(IdleLoopTest, AnOkHeartbeatOfAnotherClientIsIgnored) {
  Fixture f;
  logging::CaptureForTest cap;
  auto l = f.Build();
  ASSERT_FALSE(l->Start(base::Background()));
  f.Heartbeat("8");
  // The warning is the signal that the event has been dealt with; without this wait the checks for
  // absence below could pass too early.
  auto r = cap.WaitFor(
      "ignore heartbeat event since the storage mount point client id differs from the one in "
      "the event");
  EXPECT_EQ(r.Find("event_client_id")->Text(), "8");
  l->Stop();
  EXPECT_FALSE(f.BootRecorded());
  EXPECT_FALSE(fs::exists(f.dir / "run" / "boot"));
  EXPECT_FALSE(f.syncer.log.TryRecv());
}

TEST(IdleLoopTest, TheSyncerFollowsTheSyncPeriod) {
  Fixture f;
  // With period 0 the heartbeat starts the syncer's task but no syncer, so the first record can
  // only come from a push.
  f.conf.Set(globalconf::RESOURCE_SYNC_PERIOD, globalconf::Value::OfUint(0));
  auto l = f.Build();
  ASSERT_FALSE(l->Start(base::Background()));
  f.Heartbeat(kMountClient);
  // Pushes reach only current subscribers: wait until the lifetime task has subscribed.
  f.conf.BlockUntilSubscribed(globalconf::RESOURCE_SYNC_PERIOD);
  auto push = [&](uint64_t s) {
    f.conf.Push({{globalconf::RESOURCE_SYNC_PERIOD, globalconf::Value::OfUint(s)}});
  };
  push(30);
  EXPECT_EQ(f.syncer.Next(), "start 30s");
  push(45);
  // The lifetime task may have read the pushed 30 already before its change arrived: it
  // then sets that period once more.
  std::string next = f.syncer.Next();
  if (next == "period 30s") next = f.syncer.Next();
  EXPECT_EQ(next, "period 45s");
  push(0);
  EXPECT_EQ(f.syncer.Next(), "stop");
  // Pushing the value already in force must have no effect, so the next record is the start at 20
  // seconds and not another stop.
  push(0);
  push(20);
  EXPECT_EQ(f.syncer.Next(), "start 20s");
  l->Stop();
  EXPECT_EQ(f.syncer.Next(), "stop");
}

TEST(IdleLoopTest, PostUpgradeActionsKeepOrWriteTheLocalConfigAndClearTheFlag) {
  for (bool configExists : {true, false}) {
    SCOPED_TRACE(configExists ? "config kept" : "default saved");
    Fixture f;
    // An empty file is enough, since its presence alone marks pending actions.
    testing::WriteFile(f.dir / "upgrade", "");
    // The text is no valid configuration on purpose of the check: finding it unchanged afterwards
    // shows that an existing file is not rewritten.
    if (configExists) testing::WriteFile(f.dir / "korvel.json", "mine");
    auto l = f.Build();
    ASSERT_FALSE(l->Start(base::Background()));
    f.Heartbeat(kMountClient);
    // The syncer starts after the upgrade actions, so once this record arrives the files are final
    // and can be checked.
    EXPECT_EQ(f.syncer.Next(), "start 1m0s");
    l->Stop();
    EXPECT_FALSE(fs::exists(f.dir / "upgrade"));
    if (configExists) {
      EXPECT_EQ(testing::ReadFile(f.dir / "korvel.json"), "mine");
    } else {
      auto saved = localconf::Load((f.dir / "korvel.json").string());
      ASSERT_TRUE(saved.has_value());
      // The saved default must carry the cluster name from the client's settings, which the
      // fixture set to c1.
      EXPECT_EQ(saved->Backend.ClusterId(), "c1");
    }
  }
}

TEST(IdleLoopTest, AFailedHeartbeatWatchEndsTheInstanceAndTheGuardBuildsAFreshOne) {
  Fixture f;
  logging::CaptureForTest cap;
  // A real guard drives the real builder here, since the restart is the guard's work and not the
  // loop's.
  auto g = loop::NewGuard(std::make_shared<IdleLoopBuilder>(f.Builder()));
  ASSERT_FALSE(g->Start(base::Background()));
  // Takes the signals of the first instance out of the channels, so that the receives after the
  // injected error can be satisfied only by a new start.
  ASSERT_TRUE(f.active->started.Recv());
  ASSERT_TRUE(f.agent->started.Recv());
  f.client->InjectWatchError(base::New("connection lost"));
  // The fresh instance starts the loops below it again.
  ASSERT_TRUE(f.active->started.Recv());
  ASSERT_TRUE(f.agent->started.Recv());
  g->Stop();
  auto recs = cap.Find("detected error in the guarded loop");
  ASSERT_FALSE(recs.empty());
  // The record holds the loop's own text and not "connection lost", because the loop sees just the
  // watcher's failure and makes a new error for it.
  EXPECT_EQ(recs[0].Find("error")->Text(), "error in heartbeat watcher");
}

}  // namespace
}  // namespace korvel::monitor
