#pragma once

// Audit of a local cluster after a run of faults: checks the invariants that failover must
// keep, from the store's final state, every node's hook records and the resource set taken
// before the run. Pure functions over the data given; nothing here touches a cluster, so the
// checks are unit-tested on small fixtures and shared by the end-to-end tests and the fault
// run. Every failure is one text that names the offending record (a resource and its nodes,
// or a hook record as JSON), so a failed run says what broke without a log hunt.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvel::e2e {

// One interval during which the cluster was locked out, epoch seconds; `to` absent: still.
struct LockoutPeriod {
  double from = 0;
  std::optional<double> to;
};

struct AuditInput {
  // The store's items as (key, decoded value text): "kvtool get --decode --json" lines.
  std::vector<std::pair<std::string, std::string>> store;
  // Every node's hook records (the sample hooks' JSON lines), in any order.
  std::vector<nlohmann::json> hooks;
  // Resource names registered before the run.
  std::set<std::string> before;
  // Lockout periods of the run (LockoutPeriodsFromLogs).
  std::vector<LockoutPeriod> lockouts;
  // Node index of a hook record → the node's id in the cluster state and in hook variables.
  std::map<int, std::string> node_ids;
  // The run has settled: nothing may be left in transition and no node "pending".
  bool settled = true;
};

// Where each resource is in a cluster state: node lists, the broken set and transitions.
struct Placement {
  std::map<std::string, std::vector<std::string>> on_nodes;  // resource → nodes listing it
  std::set<std::string> broken;
  std::map<std::string, std::vector<std::string>> in_transition;  // resource → "src>dst"
  std::map<std::string, std::string> node_status;                 // node id → status
  std::string lockout;                                            // "none" when absent
};

// Decodes the state record's JSON text; nullopt with `err` set when it is not one.
std::optional<Placement> ParsePlacement(const std::string& state_json, std::string* err);

// The state record's value among the store items; empty when there is none.
std::string StateValue(const std::vector<std::pair<std::string, std::string>>& store);

// Lockout periods from the daemons' JSON log lines (all nodes mixed): each record carrying
// `lockout_status` gives the status from its `time` on.
std::vector<LockoutPeriod> LockoutPeriodsFromLogs(const std::vector<nlohmann::json>& lines);

// Runs every check; the failures found, empty when the run kept every invariant.
std::vector<std::string> Audit(const AuditInput& in);

}  // namespace korvel::e2e
