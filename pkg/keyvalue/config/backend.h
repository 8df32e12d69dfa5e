// Backend settings of the key-value client, as the local configuration file carries them
// under "backend": the storage-cluster section "belvarin_kv", the unsupported "etcdv3"
// section and the in-memory switch Fake, which JSON never reads or writes (only code that
// builds its settings itself can select the in-memory store).
// Sections are held by value, so a copy never aliases another's settings; Clone() is kept
// for callers written against a shared form. Plain values; thread-compatible.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/time.h"

namespace korvel::keyvalue::config {

// The largest master-change delay, in whole seconds, that a base::Duration can hold.
inline constexpr uint64_t kMaxMasterChangeEventDelay =
    static_cast<uint64_t>(base::Duration::max().count() / 1000000000);

struct BelvarinKVConfig {
  std::string ClusterName;             // "cluster_name", always written
  std::optional<int64_t> QelLogLevel;  // "qel_log_level"; absent means 7
  bool DisableQelLogHandler = false;   // "disable_qel_log", left out when false
  std::string Endpoint;                // "endpoint", left out when empty
  // "master_change_event_delay", whole seconds; absent means 20, 0 means no grace period.
  std::optional<uint64_t> MasterChangeEventDelay;

  BelvarinKVConfig Clone() const { return *this; }
  void SetMasterChangeEventDelay(uint64_t seconds) { MasterChangeEventDelay = seconds; }
  base::Error Validate() const;

  friend bool operator==(const BelvarinKVConfig&, const BelvarinKVConfig&) = default;
};

struct Etcdv3Config {
  std::vector<std::string> ClusterEndpoints;  // "cluster_endpoints"
  std::string NodeId;                         // "node_id"

  Etcdv3Config Clone() const { return *this; }
  base::Error Validate() const;

  friend bool operator==(const Etcdv3Config&, const Etcdv3Config&) = default;
};

struct Backend {
  std::optional<BelvarinKVConfig> BelvarinKV;  // "belvarin_kv", left out when absent
  std::optional<Etcdv3Config> Etcdv3;          // "etcdv3", left out when absent
  bool Fake = false;                           // never written or read

  Backend Clone() const { return *this; }
  // ClusterName of the belvarin_kv section; empty without it.
  std::string ClusterId() const;
  // Sets the cluster name; no effect without the section.
  void SetClusterId(const std::string& name);
  // Endpoint of the belvarin_kv section; empty without it.
  std::string Endpoint() const;
  // Sets the fixed endpoint; no effect without the section.
  void SetEndpoint(const std::string& endpoint);

  friend bool operator==(const Backend&, const Backend&) = default;
};

// The JSON object of the settings, members in field order, with the omission rules above.
nlohmann::ordered_json ToJSON(const Backend& b);

// Reads the settings from a JSON object. Member names match without regard to case (an
// exact match wins); unknown members are ignored and null reads as absent. A member of
// the wrong type, a log level outside the signed 64-bit range, and a master-change delay
// that is negative, fractional or above kMaxMasterChangeEventDelay are refused.
base::Result<Backend> FromJSON(const nlohmann::json& j);
base::Result<Backend> FromJSON(const nlohmann::ordered_json& j);

}  // namespace korvel::keyvalue::config
