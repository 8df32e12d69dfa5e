// A registered node of the in-memory cluster state and its builder.
// Plain values; thread-compatible.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/base/time.h"
#include "pkg/korvel/globalstate/resource.h"
#include "pkg/korvel/proto/annotations.h"
#include "pkg/korvel/proto/enums.h"
#include "pkg/korvel/proto/resource.h"

namespace korvel::globalstate {

// The node's resource list and its version ("ob:rlg"; 0 when none is stored).
struct Resources {
  ResourceMap Content;
  uint64_t Version = 0;
  bool operator==(const Resources&) const = default;
};

struct Node {
  globalstate::Resources Resources;
  proto::Annotations Annotations;
  std::string Address;
  proto::NodeStatus Status;
  std::string PendingClientId;
  std::vector<proto::NodeSuspendToken> SuspendTokens;
  std::vector<base::Time> CrashHistory;  // oldest first

  // Records a crash at t against the per-hour threshold; true when the threshold is reached,
  // which clears the history. Threshold 0 never reaches (and clears), 1 always does. The
  // window keeps recorded crashes at most one hour away from t in either direction.
  bool UpdateCrashHistory(const base::Time& t, uint64_t threshold);

  bool operator==(const Node&) const = default;
};

class NodeBuilder {
 public:
  NodeBuilder& Resources(ResourceMap content);
  NodeBuilder& Annotations(proto::Annotations annotations);
  NodeBuilder& Address(std::string address);
  NodeBuilder& Status(proto::NodeStatus status);
  // The node; status "ok" when none (or an empty one) was set.
  Node Build() const;

 private:
  Node node_;
};

NodeBuilder NewNodeBuilder();

}  // namespace korvel::globalstate
