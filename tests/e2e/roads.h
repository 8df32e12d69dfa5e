#pragma once

// Failover roads on a local cluster: the faults (a daemon killed, paused, cut from the store,
// the store's leader moved), reading the cluster state through the tool, and the audit of a
// whole run over the store, every node's hook records and the daemons' logs. Shared by the
// road tests and the randomized fault run; every call runs on the test's thread.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/audit.h"
#include "tests/e2e/harness.h"

namespace korvel::e2e {

using namespace std::chrono_literals;

// The settings every road runs with: short heartbeats, watchdog and soft lockout.
inline constexpr int kHeartbeatTtlS = 2;
inline constexpr int kWatchdogS = 3;
inline constexpr int kSoftLockoutS = 8;
// The sample "enumerate" hook reports the cluster script's fixed list, not what the tool
// registered, so a node's periodic resource report would have the master drop the roads'
// resources: the roads run without it.
inline constexpr char kNoResourceReport[] = "RESOURCE_SYNC_PERIOD=0";

// Starts a cluster (grace 1 s, heartbeats of kHeartbeatTtlS) and stores the settings every
// road runs with, then `settings`; null when the start failed (the test failed with it).
std::unique_ptr<Cluster> StartForRoads(ClusterOptions o,
                                       const std::vector<std::string>& settings = {});

class Roads {
 public:
  explicit Roads(Cluster& c) : c_(c) {}

  // Cluster-wide settings through the tool on node 0; fails the test on an error.
  void SetConfig(const std::vector<std::string>& assignments);

  // The node whose metadata server leads (the master's node), from the cluster's status.
  int Leader();
  // Node index → the node's id, as the state and the hook variables name it.
  std::map<int, std::string> NodeIds();

  // Registers resources on node i with the tool and waits until the state lists them there.
  std::set<std::string> AddResources(int i, const std::string& prefix, int n);

  // The store's items, decoded, read with the tool on node `via` (any live node).
  std::vector<std::pair<std::string, std::string>> Store(int via);
  // The cluster state as read through the tool; nullopt when it cannot be read right now.
  std::optional<Placement> State(int via);
  // All nodes' hook records and daemon log lines.
  std::vector<nlohmann::json> AllHooks();
  std::vector<nlohmann::json> AllLogs();

  // Faults.
  void Kill(int i);            // SIGKILL the daemon and stop its heartbeat
  void Revive(int i);          // start the daemon again with its heartbeat kept
  void Pause(int i);           // SIGSTOP the daemon (its heartbeat stops with it)
  void Continue(int i);        // SIGCONT it
  void CutStore(int i);        // the stand-in drops every request of node i
  void RestoreStore(int i);    // and answers again
  void MoveLeader(int to);     // the store's leadership to node `to`'s metadata server

  // Waits until no resource is in transition, no node pending, nothing locked out, every
  // node's resources are where `pred` wants them; the state it saw last.
  std::optional<Placement> WaitSettled(std::chrono::milliseconds deadline,
                                       const std::function<bool(const Placement&)>& pred = {});

  // Every node's daemon runs and has reported readiness (its agent was admitted).
  bool AllReady();

  // Runs the audit over the run so far and fails the test with every failure it found.
  void ExpectAudit(const std::set<std::string>& before, int via, bool settled = true);

  // Hook records of one name (all nodes), optionally with one variable's value.
  std::vector<nlohmann::json> HooksNamed(const std::string& hook, const char* var = nullptr,
                                         const std::string& value = "");

  Cluster& cluster() { return c_; }

 private:
  Cluster& c_;
};

// Value of one hook record's variable; empty when it has none.
std::string EnvOf(const nlohmann::json& rec, const char* name);
// Time of a daemon log line (epoch seconds), 0 when it has none.
double LogTime(const nlohmann::json& line);

}  // namespace korvel::e2e
