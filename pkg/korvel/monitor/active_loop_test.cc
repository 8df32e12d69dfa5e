#include "pkg/korvel/monitor/active_loop.h"

#include <gtest/gtest.h>
#include <prometheus/text_serializer.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "pkg/base/select.h"
#include "pkg/instrumentation/metrics.h"
#include "pkg/keyvalue/backend/fake/client.h"
#include "pkg/keyvalue/backend/fake/faulty.h"
#include "pkg/korvel/kvclient/cluster/state.h"
#include "pkg/korvel/kvclient/codec.h"
#include "pkg/korvel/monitor/master_loop_test_util.h"
#include "pkg/korvel/monitor/master_messages.h"
#include "pkg/korvel/monitor/test_util.h"
#include "pkg/korvel/monitor/testing/fake_config_monitor.h"
#include "pkg/logging/capture.h"
#include "pkg/logging/component.h"
#include "pkg/scripting/fake.h"

namespace korvel::monitor {
namespace {

using keyvalue::Member;
using keyvalue::MemberStatusFollower;
using keyvalue::MemberStatusLeader;

// Serves as the store's node id and as the id of the first member in Own, so that this member
// counts as the node's own server.
constexpr const char* kNode = "0123456789abcdef";

std::string Exposition() {
  return prometheus::TextSerializer().Serialize(instrumentation::DefaultRegistry()->Collect());
}
// The value is part of the match: an exported korvel_is_master 0 counts as not master, and so does
// a missing series.
bool IsMaster() { return Exposition().find("korvel_is_master 1\n") != std::string::npos; }
// The brace matches a labelled sample but not the HELP and TYPE lines, so a metric family without
// any series counts as no lockout.
bool HasLockout() { return Exposition().find("korvel_lockout_status{") != std::string::npos; }

// A member watcher whose failures the test makes.
class failableMembers : public keyvalue::MemberWatcher {
 public:
  failableMembers(std::unique_ptr<keyvalue::MemberWatcher> inner, base::Chan<base::Error> err,
                  std::atomic<int>& failWatches)
      : inner_(std::move(inner)), err_(std::move(err)), failWatches_(failWatches) {}
  base::Chan<keyvalue::MemberEvent> Chan() override { return inner_->Chan(); }
  void Close() override { inner_->Close(); }
  // Returns the test's channel in place of the inner watcher's, so what the loop sees here comes
  // from FailMembers.
  base::Chan<base::Error> Error() override { return err_; }
  base::Error Watch() override {
    // fetch_sub returns the value before the subtraction. With failWatches at 1 the next call sees
    // 1 and fails, the one after sees 0 and passes. The counter goes on falling below zero, so a
    // test must assign it, not add to it.
    if (failWatches_.fetch_sub(1) > 0) return base::New("no member list");
    return inner_->Watch();
  }

 private:
  std::unique_ptr<keyvalue::MemberWatcher> inner_;
  base::Chan<base::Error> err_;
  std::atomic<int>& failWatches_;
};

// The main client: storage-cluster settings, watches that fail on command.
class mainClient : public keyvalue::fake::Faulty {
 public:
  using Faulty::Faulty;
  std::unique_ptr<keyvalue::MemberWatcher> NewMemberWatcher(const base::Context& ctx) override {
    base::Chan<base::Error> err(1);
    {
      // Each new watcher gets its own channel and replaces the remembered one, so FailMembers
      // reaches the latest watcher. The lock is needed because the loop makes watchers on its own
      // threads while the test sends errors.
      std::lock_guard<std::mutex> l(mu_);
      memberErrors_ = err;
    }
    return std::make_unique<failableMembers>(Faulty::NewMemberWatcher(ctx), err, failWatches);
  }
  // The next this many starts of a member watch fail.
  std::atomic<int> failWatches{0};
  // Needs a watcher made beforehand, so the tests first wait for the master's start. The channel
  // has room for one error, which lets a single call per watcher return without a reader.
  void FailMembers(base::Error e) {
    std::lock_guard<std::mutex> l(mu_);
    memberErrors_.Send(e);
  }

 private:
  std::mutex mu_;
  base::Chan<base::Error> memberErrors_;
};

// The master's client: a view of the same store that remembers being closed.
class view : public keyvalue::fake::Faulty {
 public:
  using Faulty::Faulty;
  // Records the call without passing it on to the base class, so the store shared with the main
  // client and later views is not touched.
  void Close() override { closed = true; }
  std::atomic<bool> closed{false};
};

// A master loop that only keeps the heartbeat watcher's events moving and reports the
// watcher's failure: what the active loop needs of a master in these tests.
class heartbeatReader : public loop::Loop {
 public:
  heartbeatReader(std::shared_ptr<keyvalue::Interface> client,
                  std::shared_ptr<heartbeat::Watcher> hb)
      : client_(std::move(client)),
        hb_(std::move(hb)),
        log_(logging::NewComponent("master_loop", this)) {}
  ~heartbeatReader() override { Stop(); }

  base::Chan<base::Error> Error() override { return errorch_; }

  base::Error Start(const base::Context& ctx) override {
    // Refuses to run without a watcher, since run reads the watcher's channel at once.
    if (!hb_) return base::New("master loop has no heartbeat watcher");
    logging::ComponentInitMsg(log_, ctx);
    // The context has to be set before the thread starts, because run waits on ctx_ without a
    // lock.
    std::tie(ctx_, cancel_) = base::WithCancel(logging::NewChildContext(ctx, log_));
    task_ = std::jthread([this] { run(); });
    return nullptr;
  }

  // May be called before Start and more than once, as the destructor calls it again: an unset
  // cancel_ is skipped, and a joined thread is no longer joinable.
  void Stop() override {
    if (cancel_) cancel_();
    if (task_.joinable()) task_.join();
  }

 private:
  void run() {
    log_.Debug("start");
    base::Chan<heartbeat::EventRef> events = hb_->Chan();
    for (bool done = false; !done;) {
      base::Select()
          .Done(ctx_, [&] { done = true; })
          .Recv(events,
                [&](std::optional<heartbeat::EventRef> ev) {
                  // A present, non-null event is discarded, which is enough to keep the watcher
                  // from filling up. The error below is sent with ctx_, so a full error channel
                  // cannot keep Stop waiting in join.
                  if (ev && *ev) return;
                  // An absent event, or a channel closed without one: the watcher is gone.
                  errorch_.Send(ctx_, base::New("error in heartbeat watcher"));
                  done = true;
                })
          .Wait();
    }
    log_.Debug("stop");
  }

  const std::shared_ptr<keyvalue::Interface> client_;
  const std::shared_ptr<heartbeat::Watcher> hb_;
  const base::Chan<base::Error> errorch_{1};
  const logging::Entry log_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::jthread task_;
};

// A heartbeat reader telling the test what it saw when it started and stopped.
class recordingMaster : public loop::Loop {
 public:
  recordingMaster(std::shared_ptr<view> client, std::shared_ptr<heartbeat::Watcher> hb,
                  base::Chan<std::string> events)
      : client_(client),
        inner_(std::make_unique<heartbeatReader>(client, std::move(hb))),
        events_(events) {}
  base::Chan<base::Error> Error() override { return inner_->Error(); }
  base::Error Start(const base::Context& ctx) override {
    events_.Send(std::string("start is_master=") + (IsMaster() ? "1" : "0") +
                 " lockout=" + (HasLockout() ? "1" : "0"));
    return inner_->Start(ctx);
  }
  void Stop() override {
    inner_->Stop();
    instrumentation::SetLockoutStatus("soft");  // a master may write until it has stopped
    events_.Send(std::string("stop closed=") + (client_->closed ? "1" : "0") +
                 " is_master=" + (IsMaster() ? "1" : "0"));
  }

 private:
  std::shared_ptr<view> client_;
  std::unique_ptr<loop::Loop> inner_;
  base::Chan<std::string> events_;
};

// Holds the store, the main client and everything the loop's callbacks record. Start captures
// this, so the fixture must outlive the loop; the tests declare it first, which destroys it last.
struct Fixture {
  Fixture() {
    instrumentation::ResetMasterMetrics();
    store->SetNode(kNode, "10.0.0.1");
    keyvalue::config::Backend b;
    // The delay is deliberately not zero: the leader test can then tell that the loop cleared it
    // for the master's client.
    b.BelvarinKV =
        keyvalue::config::BelvarinKVConfig{.ClusterName = "c1", .MasterChangeEventDelay = 20};
    main->SetConfig(b);
  }

  std::unique_ptr<ActiveLoop> Start() {
    ActiveLoopSeams seams;
    seams.Clock = &clock;
    // Runs on the loop's side, hence the lock on configs and views. Each call makes a new view of
    // the same store, so the number of views equals the number of clients asked for.
    seams.NewClient = [this](const base::Context&, const keyvalue::config::Backend& b)
        -> base::Result<std::shared_ptr<keyvalue::Interface>> {
      std::lock_guard<std::mutex> l(mu);
      configs.push_back(b);
      views.push_back(std::make_shared<view>(store));
      return views.back();
    };
    seams.NewMaster = [this](
                          std::shared_ptr<keyvalue::Interface> c,
                          std::shared_ptr<heartbeat::Watcher> hb) -> std::unique_ptr<loop::Loop> {
      return std::make_unique<recordingMaster>(std::dynamic_pointer_cast<view>(c), hb, events);
    };
    auto l = NewActiveLoop(main, seams);
    EXPECT_FALSE(l->Start(base::Background()));
    return l;
  }
  // A second master runs: the first one's client is closed, the running one's is not.
  void ExpectRestartedOnAFreshClient() {
    std::lock_guard<std::mutex> lk(mu);
    ASSERT_EQ(views.size(), 2u);
    EXPECT_TRUE(views[0]->closed);
    EXPECT_FALSE(views[1]->closed);
  }
  // Gives up after a minute and returns "nothing", so a missing event fails the comparison in
  // place of hanging the test.
  std::string Next() {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::minutes(1));
    return events.Recv(ctx).value_or("nothing");
  }
  // Replaces the whole member list. The second member stays a follower with a foreign id, so the
  // loop has to pick its own entry by id.
  void Own(keyvalue::MemberStatus s, std::vector<std::string> endpoints = {"10.0.0.1:7001"}) {
    store->SetMembers({{endpoints, s, kNode}, {{"10.0.0.2:7001"}, MemberStatusFollower, "bbbb"}});
  }

  logging::CaptureForTest logs;
  base::FakeClock clock;
  std::shared_ptr<keyvalue::fake::Client> store = std::make_shared<keyvalue::fake::Client>();
  // Built from store, which must therefore be declared above it.
  std::shared_ptr<mainClient> main = std::make_shared<mainClient>(store);
  base::Chan<std::string> events{16};
  std::mutex mu;  // guards configs and views
  std::vector<keyvalue::config::Backend> configs;
  std::vector<std::shared_ptr<view>> views;
};

TEST(ActiveLoopTest, FollowerRunsNoMaster) {
  Fixture f;
  f.Own(MemberStatusFollower);
  // Marks the node as master beforehand, so that the IsMaster check at the end proves a reset and
  // not merely an untouched metric.
  instrumentation::SetNodeMaster();
  auto l = f.Start();
  // Stopping before this record could end the loop before it had handled the status, and the
  // checks below would prove nothing.
  auto rec = f.logs.WaitFor("change local storage instance status");
  EXPECT_EQ(rec.Find("member_status")->Text(), "MemberStatusFollower");
  l->Stop();
  EXPECT_FALSE(IsMaster());
  EXPECT_FALSE(HasLockout());
  // Read without the lock, since Stop has joined the loop's threads.
  EXPECT_TRUE(f.configs.empty());
  EXPECT_FALSE(f.events.TryRecv());
}

TEST(ActiveLoopTest, LeaderRunsMasterOnItsOwnClient) {
  Fixture f;
  f.Own(MemberStatusLeader, {"10.0.0.1:7001", "10.0.0.1:7002"});
  auto l = f.Start();
  EXPECT_EQ(f.Next(), "start is_master=1 lockout=0");
  EXPECT_EQ(f.logs.Find("change local storage instance status")[0].Find("member_status")->Text(),
            "MemberStatusLeader");
  {
    std::lock_guard<std::mutex> lk(f.mu);
    ASSERT_EQ(f.configs.size(), 1u);
    ASSERT_TRUE(f.configs[0].BelvarinKV);
    // Of the two endpoints given, 7001 and 7002, the first is used.
    EXPECT_EQ(f.configs[0].BelvarinKV->Endpoint, "10.0.0.1:7001");
    EXPECT_EQ(f.configs[0].BelvarinKV->MasterChangeEventDelay, 0u);
    EXPECT_EQ(f.configs[0].BelvarinKV->ClusterName, "c1");
  }
  // A new endpoint while leading keeps the running master and its client.
  f.Own(MemberStatusLeader, {"10.0.0.1:7009"});
  f.Own(MemberStatusFollower);
  // The metric is already cleared while the client is still open: the loop gives up is_master
  // first, then stops the master, then closes its client.
  EXPECT_EQ(f.Next(), "stop closed=0 is_master=0");
  l->Stop();
  EXPECT_EQ(f.configs.size(), 1u);
  EXPECT_TRUE(f.views[0]->closed);
}

TEST(ActiveLoopTest, LostLeadershipStopsMasterBeforeItsClientAndResetsMetrics) {
  Fixture f;
  f.Own(MemberStatusLeader);
  auto l = f.Start();
  EXPECT_EQ(f.Next(), "start is_master=1 lockout=0");
  // Creates the lockout series. The recording master writes it once more while stopping, so
  // lockout=0 at the next start requires a reset made after that stop.
  instrumentation::SetLockoutStatus("none");  // as a running master does
  f.Own(keyvalue::MemberStatusDown);
  EXPECT_EQ(f.Next(), "stop closed=0 is_master=0");
  // The series the master wrote while stopping is gone by the next start.
  f.Own(MemberStatusLeader);
  EXPECT_EQ(f.Next(), "start is_master=1 lockout=0");
  f.ExpectRestartedOnAFreshClient();
  l->Stop();
  // Stopping the loop is not a loss of leadership, so is_master is still 1 while the master stops
  // and is cleared afterwards.
  EXPECT_EQ(f.Next(), "stop closed=0 is_master=1");
  EXPECT_TRUE(f.views[1]->closed);
  EXPECT_FALSE(IsMaster());
}

TEST(ActiveLoopTest, FailedMasterStartKeepsIsMasterAndClosesTheClient) {
  Fixture f;
  f.Own(MemberStatusLeader);
  ActiveLoopSeams seams;
  seams.Clock = &f.clock;
  auto v = std::make_shared<view>(f.store);
  seams.NewClient = [&](const base::Context&, const keyvalue::config::Backend&)
      -> base::Result<std::shared_ptr<keyvalue::Interface>> { return v; };
  seams.NewMaster = [](std::shared_ptr<keyvalue::Interface>, std::shared_ptr<heartbeat::Watcher>) {
    return NewMasterLoop(nullptr, nullptr, scripting::Default());  // refuses to start
  };
  auto l = NewActiveLoop(f.main, seams);
  ASSERT_FALSE(l->Start(base::Background()));
  // The client is checked right after this receive, so the loop has to close it before it reports
  // the failed start.
  auto err = l->Error().Recv();
  ASSERT_TRUE(err && *err);
  EXPECT_TRUE(v->closed);
  EXPECT_TRUE(IsMaster());
  l->Stop();
  EXPECT_FALSE(IsMaster());
}

// The default master runs on the seams' runner and configuration monitor: a node stored
// "pending" is revoked through the test's scripts at once.
TEST(ActiveLoopTest, DefaultMasterUsesTheSeamsScriptsAndConfigMonitor) {
  Fixture f;
  globalstate::Cluster c = globalstate::NewCluster();
  c.Nodes["bbbb"] = globalstate::NewNodeBuilder().Address("10.0.0.2").Build();
  c.Nodes["bbbb"].Status = "pending";
  c.Nodes["bbbb"].PendingClientId = "5";
  c.UpdateCapabilities();
  // Stored before the loop starts, so the master finds the pending node when it first reads the
  // cluster state.
  ASSERT_FALSE(cluster::StoreState(base::Background(), *f.store, c));
  f.Own(MemberStatusLeader);
  scripting::FakeScripts scripts;
  scripts.HoldCalls();
  testing::FakeConfigMonitor confMon;
  for (auto p : {globalconf::LOCKOUT_THRESHOLD, globalconf::SOFT_LOCKOUT_PERIOD,
                 globalconf::REBOOT_THRESHOLD, globalconf::NODE_CRASH_PER_HOUR_THRESHOLD}) {
    confMon.Set(p, globalconf::Value::OfUint(3));
  }
  confMon.Set(globalconf::COLLECT_PROBLEM_REPORT_ON_NODE_CRASH, globalconf::Value::OfBool(false));
  ActiveLoopSeams seams;
  seams.Clock = &f.clock;
  // The seams carry plain pointers, so the scripts, the monitor and the clock must outlive the
  // loop; all are declared before it.
  seams.Scripts = &scripts;
  seams.ConfigMonitor = &confMon;
  auto v = std::make_shared<view>(f.store);
  seams.NewClient = [&](const base::Context&, const keyvalue::config::Backend&)
      -> base::Result<std::shared_ptr<keyvalue::Interface>> { return v; };
  auto l = NewActiveLoop(f.main, seams);
  ASSERT_FALSE(l->Start(base::Background()));
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::minutes(1));
  auto call = scripts.calls.Recv(ctx);
  ASSERT_TRUE(call);
  EXPECT_EQ(call->name, "revoke");
  // One subscriber shows that the master used this monitor and not the global one.
  EXPECT_EQ(confMon.Subscribers(), 1u);
  l->Stop();
}

TEST(ActiveLoopTest, RecoveredMembershipWatchKeepsMasterRunning) {
  Fixture f;
  f.Own(MemberStatusLeader);
  auto l = f.Start();
  EXPECT_EQ(f.Next(), "start is_master=1 lockout=0");
  f.main->FailMembers(base::New("connection reset"));
  // Waits for the restart to begin before changing the status, so that the change has to arrive
  // through the replacement watcher.
  f.logs.WaitFor("restarting members watcher to recover from error");
  f.Own(MemberStatusFollower);
  // The next thing the master sees is the follower's stop: it ran on throughout.
  EXPECT_EQ(f.Next(), "stop closed=0 is_master=0");
  l->Stop();
  // A single client request shows that the master was not restarted behind the test's back.
  EXPECT_EQ(f.configs.size(), 1u);
  EXPECT_FALSE(f.logs.Has("local storage monitor error"));
}

TEST(ActiveLoopTest, FailedHeartbeatWatcherEndsTheInstance) {
  for (auto status : {MemberStatusFollower, MemberStatusLeader}) {
    SCOPED_TRACE(keyvalue::Text(status));
    Fixture f;
    f.Own(status);
    auto l = f.Start();
    if (status == MemberStatusLeader) {
      EXPECT_EQ(f.Next(), "start is_master=1 lockout=0");
    }
    f.logs.WaitFor("change local storage instance status");
    // Breaks the watches of the main client, not those of the master's view, which is a separate
    // object.
    f.main->InjectWatchError(base::New("watch lost"));
    auto err = l->Error().Recv();
    ASSERT_TRUE(err);
    EXPECT_EQ((*err).Text(), "error in heartbeat watcher");
    l->Stop();
    // Both cases give the same error text; this record tells them apart, as it belongs to the
    // leading case.
    EXPECT_EQ(f.logs.Has("heartbeat watcher ended while leading"), status == MemberStatusLeader);
  }
}

TEST(ActiveLoopTest, AFailedLocalStorageMonitorIsReplacedAndTheMasterRestarted) {
  Fixture f;
  f.Own(MemberStatusLeader);
  auto l = f.Start();
  EXPECT_EQ(f.Next(), "start is_master=1 lockout=0");
  // The monitor cannot restart its members watch and fails: the master stops, a fresh
  // monitor reports the leadership again and the master starts on a new client.
  f.main->failWatches = 1;
  // failWatches has to be set first, or the restart would succeed as in the recovery test. The one
  // refusal uses up the counter, so the next monitor's watch passes.
  f.main->FailMembers(base::New("connection reset"));
  // is_master stays 1 here because losing the monitor says nothing about the server's leadership.
  EXPECT_EQ(f.Next(), "stop closed=0 is_master=1");
  EXPECT_EQ(f.Next(), "start is_master=1 lockout=0");
  EXPECT_TRUE(f.logs.Has("local storage monitor error"));
  f.ExpectRestartedOnAFreshClient();
  l->Stop();
  EXPECT_EQ(f.Next(), "stop closed=0 is_master=1");
  // The loop replaced the monitor by itself, so its owner is left with no error to act on.
  EXPECT_FALSE(l->Error().TryRecv());
}

// The installation's hook scripts in a directory of the test's own; every run's name is
// told on `calls` as it starts.
class recordingScripts : public scripting::Interface {
 public:
  explicit recordingScripts(std::string dir) : dir_(std::move(dir)) {}
  base::Error RunAll(const base::Context& ctx, std::string_view name,
                     const std::vector<scripting::Op>& ops) override {
    calls.Send(ctx, std::string(name));
    return dir_.RunAll(ctx, name, ops);
  }
  base::Chan<std::string> calls{64};

 private:
  scripting::DirScriptsForTest dir_;
};

// A crash handling that fails (a missing "revoke", a failing "schedule") ends the master; the
// guard builds the next one after its back-off, which resumes the node stored "pending" from
// "revoke" on, with nothing but the crash broadcasts written, until the script is mended and
// the evacuation completes.
TEST(ActiveLoopTest, FailedCrashHandlingRestartsTheMasterOnItsBackoff) {
  struct Case {
    std::string failing;
    std::vector<std::string> calls;  // of each failing instance
    std::string broken;              // the failing script's text; empty: missing
  };
  const Case cases[] = {
      {"revoke", {"revoke"}, ""},
      {"schedule", {"revoke", "notify", "node_crash", "schedule"}, "exit 1\n"},
  };
  const std::map<std::string, std::string> mended = {{"revoke", "exit 0\n"},
                                                     {"notify", "exit 0\n"},
                                                     {"node_crash", "exit 0\n"},
                                                     {"unregister", "exit 0\n"},
                                                     {"schedule", "echo \"relocate cccc r1\"\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    Fixture f;
    globalstate::Cluster cl = globalstate::NewCluster();
    cl.Nodes[kNode] = globalstate::NewNodeBuilder().Address("10.0.0.1").Build();
    cl.Nodes["bbbb"] = globalstate::NewNodeBuilder()
                           .Address("10.0.0.2")
                           .Resources({{"r1", {.Priority = 1, .Path = "/p1"}}})
                           .Build();
    cl.Nodes["bbbb"].Status = "pending";
    cl.Nodes["bbbb"].PendingClientId = "5";
    cl.Nodes["cccc"] = globalstate::NewNodeBuilder().Address("10.0.0.3").Build();
    cl.UpdateCapabilities();
    ASSERT_FALSE(cluster::StoreState(base::Background(), *f.store, cl));
    for (const auto& [node, client] : {std::pair{kNode, "1"}, std::pair{"cccc", "3"}}) {
      ASSERT_FALSE(f.store->Put(base::Background(),
                                fmt::format("/ha/client/{}/{}/heartbeat", node, client), "hb"));
    }
    f.Own(MemberStatusLeader);

    testing::TempDir dir;
    for (const auto& [name, body] : mended) {
      if (name != c.failing) testing::WriteScript(dir.path(), name, body);
    }
    if (!c.broken.empty()) testing::WriteScript(dir.path(), c.failing, c.broken);
    recordingScripts scripts(dir.path());
    testing::FakeConfigMonitor confMon;
    for (auto p : {globalconf::LOCKOUT_THRESHOLD, globalconf::SOFT_LOCKOUT_PERIOD,
                   globalconf::REBOOT_THRESHOLD, globalconf::NODE_CRASH_PER_HOUR_THRESHOLD}) {
      confMon.Set(p, globalconf::Value::OfUint(3));
    }
    confMon.Set(globalconf::COLLECT_PROBLEM_REPORT_ON_NODE_CRASH, globalconf::Value::OfBool(false));
    auto v = std::make_shared<view>(f.store);
    v->SetConfig({.BelvarinKV = keyvalue::config::BelvarinKVConfig{.ClusterName = "c1"}});
    auto rec = std::make_shared<testing::recordingClient>(v);
    ActiveLoopSeams seams;
    seams.Clock = &f.clock;
    seams.Scripts = &scripts;
    seams.ConfigMonitor = &confMon;
    seams.NewClient = [&](const base::Context&, const keyvalue::config::Backend&)
        -> base::Result<std::shared_ptr<keyvalue::Interface>> { return rec; };
    auto l = NewActiveLoop(f.main, seams);
    ASSERT_FALSE(l->Start(base::Background()));
    auto [ctx, cancel] = base::WithTimeout(base::Background(), testing::kTestDeadline);

    // The types of what the writes so far put, in order ("state" for the cluster state).
    auto written = [&] {
      std::vector<std::string> out;
      for (const auto& w : rec->Writes()) {
        for (const auto& kv : w) {
          proto::InboxMessage m;
          if (kv.Key == cluster::kStateKey) {
            out.push_back("state");
          } else if (!kvclient::Unmarshal(kv.Value, m)) {
            out.push_back(m.Type);
          }
        }
      }
      return out;
    };
    const size_t perBroadcast = c.failing == "schedule" ? 2 : 0;  // m1's and cccc's notify
    base::Duration backoff = std::chrono::milliseconds(10);
    for (int instance = 1; instance <= 3; ++instance) {
      SCOPED_TRACE(instance);
      for (const auto& name : c.calls) {
        EXPECT_EQ(scripts.calls.Recv(ctx), name);
      }
      // The guard waits out its back-off from the failed instance's end.
      ASSERT_TRUE(f.clock.BlockUntilTimerAt(f.clock.Now() + backoff, testing::kTestDeadline));
      auto stored = cluster::LoadState(base::Background(), *f.store);
      ASSERT_TRUE(stored.has_value());
      EXPECT_EQ(stored->Nodes.at("bbbb").Status, "pending");
      EXPECT_TRUE(stored->Nodes.at("bbbb").Resources.Content.contains("r1"));
      EXPECT_TRUE(stored->Transition.empty());
      EXPECT_EQ(written(), std::vector<std::string>(perBroadcast * instance, "execute_request"));
      if (instance == 3) testing::WriteScript(dir.path(), c.failing, mended.at(c.failing));
      f.clock.Advance(backoff);
      backoff *= 2;
    }
    ASSERT_TRUE(rec->WaitWrites(c.failing == "schedule" ? 5 : 2));
    l->Stop();
    const std::vector<std::string> all = written();
    ASSERT_GE(all.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(all.end() - 4, all.end()),
              (std::vector<std::string>{"execute_request", "execute_request", "relocate_request",
                                        "state"}));
    auto stored = cluster::LoadState(base::Background(), *f.store);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->Nodes.at("bbbb").Status, "ok");
    EXPECT_TRUE(stored->Nodes.at("bbbb").Resources.Content.empty());
    EXPECT_TRUE(stored->Transition.at("cccc").at("bbbb").contains("r1"));
  }
}

}  // namespace
}  // namespace korvel::monitor
