/*
 * Keeps a node's crash history and builds nodes step by step. The builder's setters fill a held
 * node and return the builder for chaining; Build hands out a copy.
 */
#include "pkg/korvel/globalstate/node.h"

namespace korvel::globalstate {

bool Node::UpdateCrashHistory(const base::Time& t, uint64_t threshold) {
  // 1 is reached by the crash at hand alone, so no history is needed.
  if (threshold <= 1) {
    CrashHistory.clear();
    return threshold == 1;
  }
  // Compared as instants rather than by difference: a stored time may lie centuries away.
  const base::Time from = t - base::Duration(std::chrono::hours(1));
  const base::Time to = t + base::Duration(std::chrono::hours(1));
  std::vector<base::Time> kept;
  for (const base::Time& c : CrashHistory) {
    if (c >= from && c <= to) kept.push_back(c);
  }
  // The new crash counts too: with threshold 3, two kept crashes and this one reach it.
  kept.push_back(t);
  if (kept.size() < threshold) {
    CrashHistory = std::move(kept);
    return false;
  }
  CrashHistory.clear();
  return true;
}

NodeBuilder& NodeBuilder::Resources(ResourceMap content) {
  node_.Resources.Content = std::move(content);
  return *this;
}

NodeBuilder& NodeBuilder::Annotations(proto::Annotations annotations) {
  node_.Annotations = std::move(annotations);
  return *this;
}

NodeBuilder& NodeBuilder::Address(std::string address) {
  node_.Address = std::move(address);
  return *this;
}

NodeBuilder& NodeBuilder::Status(proto::NodeStatus status) {
  node_.Status = std::move(status);
  return *this;
}

Node NodeBuilder::Build() const {
  Node n = node_;
  // Set on the copy, so the builder itself stays unchanged.
  if (n.Status.empty()) n.Status = proto::kNodeStatusOk;
  return n;
}

NodeBuilder NewNodeBuilder() { return NodeBuilder(); }

}  // namespace korvel::globalstate
