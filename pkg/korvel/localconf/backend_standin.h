// Temporary backend section of the local file until the key-value settings package lands:
// only what the file's checks need (which sections exist, the cluster name).
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "pkg/base/error.h"
#include "pkg/base/text.h"

namespace korvel::localconf::standin {

struct BelvarinKVConfig {
  std::string ClusterName;
  friend bool operator==(const BelvarinKVConfig&, const BelvarinKVConfig&) = default;
};
struct Etcdv3Config {
  friend bool operator==(const Etcdv3Config&, const Etcdv3Config&) = default;
};
struct Backend {
  std::optional<BelvarinKVConfig> BelvarinKV;
  std::optional<Etcdv3Config> Etcdv3;
  // Gives the same empty text for a missing section and for one without a name. SetClusterId does
  // nothing when the section is missing; it does not create one.
  std::string ClusterId() const { return BelvarinKV ? BelvarinKV->ClusterName : ""; }
  void SetClusterId(const std::string& n) {
    if (BelvarinKV) BelvarinKV->ClusterName = n;
  }
  friend bool operator==(const Backend&, const Backend&) = default;
};

// Absent sections are left out rather than written as null, and a present one is written even
// without content, so FromJSON can restore which sections exist.
inline nlohmann::ordered_json ToJSON(const Backend& b) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (b.BelvarinKV) out["belvarin_kv"] = {{"cluster_name", b.BelvarinKV->ClusterName}};
  if (b.Etcdv3) out["etcdv3"] = nlohmann::ordered_json::object();
  return out;
}

// Section names match in any letter case, cluster_name only as written. Null sections count as
// absent and unknown ones are skipped.
inline base::Result<Backend> FromJSON(const nlohmann::json& j) {
  Backend b;
  for (auto it = j.begin(); it != j.end(); ++it) {
    std::string k = base::ToLower(it.key());
    if (it->is_null()) continue;
    if (k == "belvarin_kv") {
      b.BelvarinKV.emplace();
      // find on a value that is no object returns end(), so a section given as 5 is present with
      // an empty name.
      if (auto n = it->find("cluster_name"); n != it->end() && n->is_string()) {
        b.BelvarinKV->ClusterName = n->get<std::string>();
      }
    } else if (k == "etcdv3") {
      b.Etcdv3.emplace();
    }
  }
  return b;
}

}  // namespace korvel::localconf::standin
