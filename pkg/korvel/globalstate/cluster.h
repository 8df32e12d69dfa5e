// The in-memory cluster state: the cluster's capabilities, the registered nodes, the broken
// resources, the transition table and the lockout mark. Whoever loads it owns it; the master
// keeps one copy under its own reader-writer lock. Plain values; thread-compatible.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "pkg/korvel/globalstate/node.h"
#include "pkg/korvel/globalstate/resource.h"
#include "pkg/korvel/globalstate/transition.h"
#include "pkg/korvel/proto/capabilities.h"
#include "pkg/korvel/proto/enums.h"

namespace korvel::globalstate {

struct Cluster {
  proto::Capabilities Capabilities;
  std::map<std::string, Node> Nodes;  // node id -> node
  ResourceMap Broken;                 // resources that no node holds
  globalstate::Transition Transition;
  proto::LockoutType Lockout;
  // The item-generation guard for writing the state back; 0 (no guard) unless a caller set
  // it. Not part of the stored record.
  uint64_t Generation = 0;

  // Recomputes Capabilities as the intersection of the nodes' announced lists ("basic" alone
  // without nodes); with "ob:rlg" every node whose resource-list version is 0 gets version 1.
  void UpdateCapabilities();

  bool operator==(const Cluster&) const = default;
};

// The empty cluster: capabilities "basic", no nodes, broken resources or transitions,
// lockout "none".
Cluster NewCluster();

}  // namespace korvel::globalstate
