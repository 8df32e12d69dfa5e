// Helpers of the master loop tests and benchmark: a store double with the atomic multi-key
// write that records every such write, doubles of the crash processor and the gate that
// record their commands and let the test deliver batches, statuses and gate events, and a
// fixture running a MasterLoop over them on a fake clock.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <prometheus/registry.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/heartbeat/watcher.h"
#include "pkg/keyvalue/backend/fake/faulty.h"
#include "pkg/keyvalue/client/put_multiple.h"
#include "pkg/korvel/globalconf/param.h"
#include "pkg/korvel/kvclient/cluster/state.h"
#include "pkg/korvel/kvclient/keygen.h"
#include "pkg/korvel/monitor/master_messages.h"
#include "pkg/korvel/monitor/test_util.h"
#include "pkg/korvel/monitor/testing/fake_config_monitor.h"

namespace korvel::monitor::testing {

inline constexpr base::Duration kTestDeadline = std::chrono::seconds(20);

// Waits on cv under l until pred holds; false at the test deadline.
template <typename Pred>
bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& l, Pred pred) {
  return cv.wait_for(l, kTestDeadline, pred);
}

// The atomic multi-key write over any client: each write is recorded, then applied item by
// item under one lock, or refused whole with an injected error. Everything else passes.
class recordingClient : public keyvalue::Interface, public keyvalue::MultipleOps {
 public:
  explicit recordingClient(std::shared_ptr<keyvalue::Interface> inner) : inner_(std::move(inner)) {}

  base::Error PutMultiple(const base::Context& ctx, const std::vector<keyvalue::KeyValue>& kvs,
                          const keyvalue::KVOptions& = {}) override {
    std::lock_guard<std::mutex> l(mu_);
    if (fail_) {
      base::Error err = std::move(fail_);
      fail_ = nullptr;
      return err;
    }
    writes_.push_back(kvs);
    cv_.notify_all();
    return keyvalue::client::PutMultiple(ctx, *inner_, kvs);
  }
  base::Error DeleteMultiple(const base::Context&, const std::vector<keyvalue::KeyValue>&,
                             const keyvalue::KVOptions& = {}) override {
    return base::New("DeleteMultiple is not used by the master");
  }

  // The next multi-key write fails with err and writes nothing.
  void FailNext(base::Error err) {
    std::lock_guard<std::mutex> l(mu_);
    fail_ = std::move(err);
  }
  std::vector<std::vector<keyvalue::KeyValue>> Writes() const {
    std::lock_guard<std::mutex> l(mu_);
    return writes_;
  }
  // Waits until n writes were recorded; false at the deadline.
  bool WaitWrites(size_t n) {
    std::unique_lock<std::mutex> l(mu_);
    return WaitUntil(cv_, l, [&] { return writes_.size() >= n; });
  }

  void Close() override { inner_->Close(); }
  keyvalue::config::Backend Config() override { return inner_->Config(); }
  std::string GetNodeAddress() override { return inner_->GetNodeAddress(); }
  std::string GetNodeId() override { return inner_->GetNodeId(); }
  base::Error Delete(const base::Context& ctx, std::string_view key,
                     const keyvalue::KVOptions& opts = {}) override {
    return inner_->Delete(ctx, key, opts);
  }
  base::Result<keyvalue::RangeResult> Get(const base::Context& ctx, std::string_view key,
                                          const keyvalue::KVOptions& opts = {}) override {
    return inner_->Get(ctx, key, opts);
  }
  base::Result<std::unique_ptr<keyvalue::Keepalive>> NewKeepalive(const base::Context& ctx,
                                                                  std::string_view key,
                                                                  base::Duration ttl) override {
    return inner_->NewKeepalive(ctx, key, ttl);
  }
  std::unique_ptr<keyvalue::Watcher> NewWatcher(const base::Context& ctx) override {
    return inner_->NewWatcher(ctx);
  }
  base::Error Put(const base::Context& ctx, std::string_view key, keyvalue::Bytes value,
                  const keyvalue::KVOptions& opts = {}) override {
    return inner_->Put(ctx, key, std::move(value), opts);
  }
  base::Result<keyvalue::ClusterStatus> ClusterStatus(const base::Context& ctx) override {
    return inner_->ClusterStatus(ctx);
  }
  std::unique_ptr<keyvalue::MemberWatcher> NewMemberWatcher(const base::Context& ctx) override {
    return inner_->NewMemberWatcher(ctx);
  }

 private:
  const std::shared_ptr<keyvalue::Interface> inner_;
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  base::Error fail_;
  std::vector<std::vector<keyvalue::KeyValue>> writes_;
};

// The commands the doubles were given, in order, as text.
class commandLog {
 public:
  void Add(std::string c) {
    std::lock_guard<std::mutex> l(mu_);
    cmds_.push_back(std::move(c));
    cv_.notify_all();
  }
  // Waits for c; false at the deadline.
  bool WaitFor(const std::string& c) {
    std::unique_lock<std::mutex> l(mu_);
    return WaitUntil(cv_, l,
                     [&] { return std::find(cmds_.begin(), cmds_.end(), c) != cmds_.end(); });
  }
  // The commands so far, which are then forgotten.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> l(mu_);
    return std::exchange(cmds_, {});
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> cmds_;
};

class crashDouble : public CrashProcessorPort {
 public:
  crashDouble(commandLog& log, const proto::LockoutType& initial,
              const std::map<std::string, CrashedNodeState>& nodes)
      : log_(log) {
    std::string text = "NewCrashProcessor " + initial;
    for (const auto& [id, n] : nodes) text += fmt::format(" {}:{}:{}", id, n.Status, n.ClientId);
    log_.Add(text);
  }
  void SetLockoutThreshold(uint64_t n) override {
    log_.Add(fmt::format("SetLockoutThreshold {}", n));
  }
  void SetRebootThreshold(uint64_t n) override {
    log_.Add(fmt::format("SetRebootThreshold {}", n));
  }
  void SetSoftLockoutPeriod(base::Duration d) override {
    log_.Add(fmt::format("SetSoftLockoutPeriod {}", d.count()));
  }
  base::Error Start(const base::Context&) override {
    log_.Add("crash Start");
    return nullptr;
  }
  void Stop() override { log_.Add("crash Stop"); }
  void AddNode(const std::string& n, const std::string& c) override {
    log_.Add("AddNode " + n + " " + c);
  }
  void DeleteNode(const std::string& n, const std::string& c) override {
    log_.Add("DeleteNode " + n + " " + c);
  }
  void DeleteNodeForcefully(const std::string& n) override {
    log_.Add("DeleteNodeForcefully " + n);
  }
  base::Chan<proto::LockoutType> Status() const override { return status; }
  base::Chan<std::vector<CrashEvent>> Crash() const override { return crash; }

  const base::Chan<proto::LockoutType> status{0};
  const base::Chan<std::vector<CrashEvent>> crash{0};

 private:
  commandLog& log_;
};

class gateDouble : public AgentSyncerPort {
 public:
  gateDouble(commandLog& log, base::Duration initial) : log_(log) {
    log_.Add(fmt::format("NewAgentSyncer {}", initial.count()));
  }
  base::Error Start(const base::Context&) override {
    log_.Add("gate Start");
    return nullptr;
  }
  void Stop() override { log_.Add("gate Stop"); }
  void InitNode(const std::string& n) override { log_.Add("InitNode " + n); }
  void RelocateCount(const std::string& n, int64_t c) override {
    log_.Add(fmt::format("RelocateCount {} {}", n, c));
  }
  void RelocateDone(const std::string& n) override { log_.Add("RelocateDone " + n); }
  void AddRequest(const std::string& n, const std::string& c) override {
    log_.Add("AddRequest " + n + " " + c);
  }
  void DeleteRequest(const std::string& n) override { log_.Add("DeleteRequest " + n); }
  base::Chan<AgentSyncEvent> Result() const override { return result; }

  const base::Chan<AgentSyncEvent> result{0};

 private:
  commandLog& log_;
};

// A MasterLoop over the doubles: master node "m1" of cluster "c1", the in-memory store
// behind failure injection and the recording multi-key write; the heartbeat watcher reads
// the store directly, as the active loop's does.
struct loopFixture {
  loopFixture() {
    store->SetNode("m1", "10.0.0.100");
    config.Set(globalconf::LOCKOUT_THRESHOLD, globalconf::Value::OfUint(3));
    config.Set(globalconf::SOFT_LOCKOUT_PERIOD, globalconf::Value::OfUint(60));
    config.Set(globalconf::REBOOT_THRESHOLD, globalconf::Value::OfUint(3));
    config.Set(globalconf::NODE_CRASH_PER_HOUR_THRESHOLD, globalconf::Value::OfUint(0));
    config.Set(globalconf::COLLECT_PROBLEM_REPORT_ON_NODE_CRASH, globalconf::Value::OfBool(false));
  }
  ~loopFixture() {
    if (loop) loop->Stop();
    hb->Close();
  }

  void Seed(globalstate::Cluster c) {
    ASSERT_FALSE(cluster::StoreState(base::Background(), *store, c));
  }
  void Seed(std::map<std::string, globalstate::Node> nodes) {
    globalstate::Cluster c = globalstate::NewCluster();
    c.Nodes = std::move(nodes);
    c.UpdateCapabilities();
    Seed(std::move(c));
  }
  // A live heartbeat key of the node's client.
  void Heartbeat(const std::string& node, const std::string& client) {
    ASSERT_FALSE(store->Put(base::Background(), HeartbeatKey(node, client), "hb"));
  }
  static std::string HeartbeatKey(const std::string& node, const std::string& client) {
    return "/ha/client/" + node + "/" + client + "/heartbeat";
  }
  // Starts the heartbeat watcher, without events for the keys already there.
  base::Error WatchHeartbeats() {
    if (watching) return nullptr;
    watching = true;
    return hb->WithoutInitialEvents().WatchAll();
  }
  base::Error Start() {
    if (base::Error err = WatchHeartbeats()) return err;
    MasterLoopSeams seams{.Clock = &clock, .ConfigMonitor = &config, .Metrics = &metrics};
    seams.NewCrashProcessor = [this](proto::LockoutType initial,
                                     std::map<std::string, CrashedNodeState>&& nodes) {
      auto d = std::make_unique<crashDouble>(cmds, initial, nodes);
      crash = d.get();
      return d;
    };
    seams.NewAgentSyncer = [this](base::Duration initial) {
      auto d = std::make_unique<gateDouble>(cmds, initial);
      gate = d.get();
      return d;
    };
    loop = NewMasterLoop(kv, hb, *scripts, std::move(seams));
    return loop->Start(base::Background());
  }
  globalstate::Cluster Stored() {
    auto c = cluster::LoadState(base::Background(), *store);
    EXPECT_TRUE(c.has_value());
    return c ? *c : globalstate::Cluster{};
  }

  const std::shared_ptr<clusterClient> store = std::make_shared<clusterClient>("c1");
  const std::shared_ptr<keyvalue::fake::Faulty> faulty =
      std::make_shared<keyvalue::fake::Faulty>(store);
  const std::shared_ptr<recordingClient> kv = std::make_shared<recordingClient>(faulty);
  const std::shared_ptr<heartbeat::Watcher> hb =
      std::make_shared<heartbeat::Watcher>(base::Background(), store);
  FakeConfigMonitor config;
  base::FakeClock clock{base::Time::Date(2024, 3, 5, 10, 20, 30, 500000000)};
  const std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();
  instrumentation::Metrics metrics{registry};
  commandLog cmds;
  scripting::Interface* scripts = &scripting::Default();  // set before Start
  bool watching = false;
  crashDouble* crash = nullptr;  // made by Start
  gateDouble* gate = nullptr;
  std::unique_ptr<MasterLoop> loop;
};

}  // namespace korvel::monitor::testing
