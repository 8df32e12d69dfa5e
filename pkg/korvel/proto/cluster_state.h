// The stored form of the cluster state, the value of "/ha/korvel/master/state". The in-memory
// form that the master edits is globalstate::Cluster; conversion turns one into the other.
// Plain values; thread-compatible.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/time.h"
#include "pkg/korvel/proto/annotations.h"
#include "pkg/korvel/proto/capabilities.h"
#include "pkg/korvel/proto/enums.h"
#include "pkg/korvel/proto/resource.h"

namespace korvel::proto {

struct LockoutState {
  LockoutType Type;
  bool operator==(const LockoutState&) const = default;
};

struct ClusterNode {
  ClusterResources Resources;
  uint64_t ResourcesVersion = 0;  // written only while the cluster has "ob:rlg"
  proto::Annotations Annotations;
  std::string Address;
  NodeStatus Status;
  std::string PendingClientId;  // storage client id recorded when the node was made pending
  std::vector<NodeSuspendToken> SuspendTokens;
  std::vector<base::Time> CrashHistory;  // recent crashes, oldest first
  bool operator==(const ClusterNode&) const = default;
};

// Target node id -> source (a node id or "broken") -> resource name -> resource.
using StoredTransition = std::map<std::string, std::map<std::string, ClusterResources>>;

struct ClusterState {
  proto::Capabilities Capabilities;
  std::map<std::string, ClusterNode> Nodes;
  ClusterResources Broken;  // resources no node holds because placement or relocation failed
  StoredTransition Transition;
  std::optional<LockoutState> Lockout;  // this system always writes it
  bool operator==(const ClusterState&) const = default;
};

}  // namespace korvel::proto
