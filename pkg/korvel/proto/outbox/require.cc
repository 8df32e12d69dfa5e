/*
 * Decides whether an outbox request may be applied to the current cluster state, without changing
 * either. Require selects the rule by message type, confirms that the matching payload is there
 * and runs the checks in order; the first failure is returned and null means accepted. Small
 * assert helpers cover node status, resource placement and capabilities, and the larger request
 * types have a function of their own. The order matters, because a passed status check is what
 * allows later code to dereference the node it looks up again. Refusals with a known reason carry
 * an ErrorCode, the rest only text.
 */
#include "pkg/korvel/proto/outbox/require.h"

#include <fmt/format.h>

#include <initializer_list>
#include <string>

#include "pkg/base/text.h"
#include "pkg/korvel/proto/inbox_message.h"
#include "pkg/korvel/proto/outbox/error.h"

namespace korvel::outbox {
namespace {

using base::Quote;
using globalstate::Cluster;
using globalstate::Node;
using States = std::initializer_list<std::string_view>;

// The backing arrays of these lists live as long as the constants, so passing States by value is
// cheap and leaves nothing dangling. Pending is in none of them, which means that a pending node
// fails each status check.
constexpr States kOkOrSuspended = {proto::kNodeStatusOk, proto::kNodeStatusSuspended};
constexpr States kSuspendedOnly = {proto::kNodeStatusSuspended};
constexpr States kOkOnly = {proto::kNodeStatusOk};

// A list as %q prints it: ["ok" "suspended"].
std::string QuoteList(States items) {
  std::string out = "[";
  bool first = true;
  for (std::string_view s : items) {
    if (!first) out += ' ';
    first = false;
    out += Quote(s);
  }
  return out + "]";
}

base::Error Malformed(std::string_view type) {
  return base::Errorf("malformed {} message", Quote(type));
}

base::Error NotRegistered(std::string_view node) {
  return NewError(kNodeNotRegistered, fmt::format("node {} is not registered", Quote(node)));
}

// Shared by the cluster-wide and the single-node check, so both give the same code and wording.
// The resource name is quoted and the node id is printed bare.
base::Error AlreadyRegisteredOn(std::string_view name, std::string_view node) {
  return NewError(kResourceAlreadyRegistered,
                  fmt::format("resource {} is already registered on node {}", Quote(name), node));
}

// The pointer refers into the cluster's own map and is valid only while that map is unchanged.
const Node* FindNode(const Cluster& c, std::string_view id) {
  auto it = c.Nodes.find(std::string(id));
  return it == c.Nodes.end() ? nullptr : &it->second;
}

base::Error assertNodeExists(const Cluster& c, std::string_view node) {
  return FindNode(c, node) ? nullptr : NotRegistered(node);
}

// Tells two refusals apart: an unknown node gives kNodeNotRegistered, a known one in the wrong
// state gives kUnexpectedNodeState. A null result also proves that the node exists.
base::Error assertNodeStatus(const Cluster& c, std::string_view node, States allowed) {
  const Node* n = FindNode(c, node);
  if (n == nullptr) return NotRegistered(node);
  for (std::string_view s : allowed) {
    if (n->Status == s) return nullptr;
  }
  // For a pending node checked against kOkOrSuspended the text ends with (actual "pending",
  // expected ["ok" "suspended"]).
  return NewError(kUnexpectedNodeState,
                  fmt::format("node {} is in unexpected state (actual {}, expected {})",
                              Quote(node), Quote(n->Status), QuoteList(allowed)));
}

// A resource can be held in three places: on a node's list, in a transition between nodes, or in
// the broken set. A name found in one of them is taken, and the first hit in that order determines
// the text; the code is the same for all three.
base::Error assertUniqueResource(const Cluster& c, std::string_view name) {
  const std::string key(name);
  for (const auto& [id, node] : c.Nodes) {
    if (node.Resources.Content.contains(key)) return AlreadyRegisteredOn(name, id);
  }
  // A resource in transition is searched for on its own, under its target and then its source,
  // because it need not be on a node's list meanwhile.
  for (const auto& [target, sources] : c.Transition) {
    for (const auto& [source, resources] : sources) {
      if (resources.contains(key)) {
        return NewError(kResourceAlreadyRegistered,
                        fmt::format("resource {} is already registered and is being transitioned",
                                    Quote(name)));
      }
    }
  }
  if (c.Broken.contains(key)) {
    return NewError(
        kResourceAlreadyRegistered,
        fmt::format("resource {} is already registered and is in broken state", Quote(name)));
  }
  return nullptr;
}

// Applied only after a status check confirmed that the node is registered.
base::Error assertResourceRegistered(const Cluster& c, std::string_view name,
                                     std::string_view node) {
  const Node* n = FindNode(c, node);
  if (n != nullptr && n->Resources.Content.contains(std::string(name))) return nullptr;
  return NewError(kResourceNotRegistered, fmt::format("resource {} is not registered on node {}",
                                                      Quote(name), Quote(node)));
}

// An unregistered node passes, so callers check its status first.
base::Error assertResourceNotRegistered(const Cluster& c, std::string_view name,
                                        std::string_view node) {
  const Node* n = FindNode(c, node);
  if (n != nullptr && n->Resources.Content.contains(std::string(name))) {
    return AlreadyRegisteredOn(name, node);
  }
  return nullptr;
}

// A node that announces no capabilities at all passes: it predates the announcement.
base::Error assertCapabilities(const Cluster& c, std::string_view node, std::string_view verb,
                               const proto::Annotations& annotations) {
  const proto::Capabilities announced = annotations.GetCapabilities();
  // The node must announce at least what the cluster uses; announcing more is fine. The verb only
  // completes the message, as in "to join the cluster".
  if (announced.IsEmpty() || announced.Include(c.Capabilities)) return nullptr;
  return NewError(
      kCapabilityConflict,
      fmt::format("node {} has insufficient capabilities to {} the cluster", Quote(node), verb));
}

base::Error TokensNotSupported() {
  return NewError(kCapabilityConflict, "suspend tokens are not supported by cluster capabilities");
}

base::Error TokensRequired() {
  return NewError(kCapabilityConflict,
                  "cluster capabilities prohibit usage of suspend requests without tokens");
}

bool HoldsToken(const Node& n, std::string_view id) {
  for (const auto& t : n.SuspendTokens) {
    if (t.Id == id) return true;
  }
  return false;
}

// Token rules depend on the cluster's capabilities. Without kCapObNst only an ok node can be
// suspended, and tokens are refused. With it, a suspended node may be suspended again, because
// each token is a separate reason to stay suspended, and at least one token is required.
base::Error requireNodeSuspend(const Cluster& c, const proto::NodeSuspend& p) {
  if (!c.Capabilities.Contain(proto::kCapObNst)) {
    if (auto err = assertNodeStatus(c, p.NodeId, kOkOnly)) return err;
    return p.Tokens.empty() ? nullptr : TokensNotSupported();
  }
  if (auto err = assertNodeStatus(c, p.NodeId, kOkOrSuspended)) return err;
  if (p.Tokens.empty()) return TokensRequired();
  // The status check above has already found this node, so the lookup cannot return null.
  const Node& n = *FindNode(c, p.NodeId);
  for (const auto& t : p.Tokens) {
    // Tokens the node does not hold yet are no obstacle; a request made up of new tokens runs
    // through the loop and is accepted.
    if (!HoldsToken(n, t.Id)) continue;
    // A named token may be sent again; the anonymous one cannot be repeated.
    if (!t.Id.empty()) return nullptr;
    return base::Errorf("node {} is already suspended with token {}", Quote(p.NodeId), Quote(t.Id));
  }
  return nullptr;
}

// Only a suspended node can be resumed, whatever the capabilities are. The token list must then be
// empty without kCapObNst and filled with it.
base::Error requireNodeResume(const Cluster& c, const proto::NodeResume& p) {
  if (auto err = assertNodeStatus(c, p.NodeId, kSuspendedOnly)) return err;
  if (!c.Capabilities.Contain(proto::kCapObNst)) {
    return p.Tokens.empty() ? nullptr : TokensNotSupported();
  }
  if (p.Tokens.empty()) return TokensRequired();
  const Node& n = *FindNode(c, p.NodeId);
  // A node suspended while tokens were not in use holds none. A single empty token resumes it;
  // without this case the loop below would refuse, since the node holds no token to match.
  if (n.SuspendTokens.empty() && p.Tokens.size() == 1 && p.Tokens[0].empty()) return nullptr;
  // One token that is not held refuses the whole request, even if the others are held.
  for (const auto& id : p.Tokens) {
    if (!HoldsToken(n, id)) {
      return base::Errorf("node {} is not suspended with token {}", Quote(p.NodeId), Quote(id));
    }
  }
  return nullptr;
}

// With kCapObRlg the sender states which version of its list it started from, and a mismatch means
// the list has changed since. If the state is at version 7, a request with 6 is refused and one
// with 7 passes.
base::Error requireResourceList(const Cluster& c, std::string_view sender,
                                const proto::ResourceList& p) {
  if (auto err = assertNodeStatus(c, sender, kOkOrSuspended)) return err;
  if (c.Capabilities.Contain(proto::kCapObRlg)) {
    // Zero stands for no version given, so it is refused before the comparison and gets its own
    // text.
    if (p.VersionGuard == 0) return base::New("cluster capabilities require resource list version");
    if (p.VersionGuard != FindNode(c, sender)->Resources.Version) {
      return base::New("resource list version differs from the one in the cluster state");
    }
    return nullptr;
  }
  // Without the capability a version must not be sent at all; it is refused instead of being
  // ignored.
  if (p.VersionGuard != 0) {
    return NewError(kCapabilityConflict,
                    "cluster capabilities prohibit usage of resource list version");
  }
  return nullptr;
}

// An empty broken set refuses the request even when no name is given. An empty name otherwise asks
// for all broken resources and needs no lookup.
base::Error requireCleanupBroken(const Cluster& c, const proto::CleanupBroken& p) {
  if (c.Broken.empty()) return base::New("there are no broken resources in the cluster");
  if (!p.Name.empty() && !c.Broken.contains(p.Name)) {
    return base::Errorf("broken resource {} does not exist", Quote(p.Name));
  }
  return nullptr;
}

// A move is judged by the source and target nodes in the payload; the other operations work on the
// sender's own list. Set and delete need nothing more than a resource that is already there.
base::Error requireResourceModify(const Cluster& c, std::string_view sender,
                                  const proto::ResourceModify& p) {
  const std::string_view op = p.Operation;
  if (op == proto::kResourceOperationMove) {
    // The source is checked completely before the target, so when both are unsuitable the refusal
    // names the source.
    if (auto err = assertNodeStatus(c, p.Source, kOkOrSuspended)) return err;
    if (auto err = assertResourceRegistered(c, p.Name, p.Source)) return err;
    if (auto err = assertNodeStatus(c, p.Target, kOkOrSuspended)) return err;
    return assertResourceNotRegistered(c, p.Name, p.Target);
  }
  const bool known = op == proto::kResourceOperationAdd || op == proto::kResourceOperationSet ||
                     op == proto::kResourceOperationDelete || op == proto::kResourceOperationRename;
  // Comes before the sender's status check, so an unknown operation is reported as such even when
  // the sender is not registered.
  if (!known) return base::Errorf("unknown resource operation type {}", Quote(op));
  if (auto err = assertNodeStatus(c, sender, kOkOrSuspended)) return err;
  // Add is the one operation that needs the name to be free in the whole cluster, so it leaves
  // before the check that the sender already has the resource.
  if (op == proto::kResourceOperationAdd) return assertUniqueResource(c, p.Name);
  if (auto err = assertResourceRegistered(c, p.Name, sender)) return err;
  if (op == proto::kResourceOperationRename) {
    // Target carries the new name; only the sender's own list is searched for it.
    return assertResourceNotRegistered(c, p.Target, sender);
  }
  return nullptr;
}

base::Error requireUnregisterReply(const Cluster& c, std::string_view sender,
                                   const proto::UnregisterReply& p) {
  // Both ends of the move must be registered nodes, the sender first. The explicit conversion
  // gives the braced list a single element type, and the view stays valid because the payload
  // outlives the loop.
  for (std::string_view node : {sender, std::string_view(p.TargetNodeId)}) {
    if (node == proto::kBrokenSource) return base::New("broken node specified");
    if (auto err = assertNodeExists(c, node)) return err;
    if (auto err = assertNodeStatus(c, node, kOkOrSuspended)) return err;
  }
  return nullptr;
}

}  // namespace

// The payload is tested before the state is looked at, so a message without it is malformed
// whatever the cluster holds.
base::Error Require(const proto::OutboxMessage& msg, std::string_view sender, const Cluster& c) {
  const proto::OutboxData& d = msg.Data;
  const std::string_view t = msg.Type;
  if (t == proto::kNodeJoin) {
    if (!d.NodeJoin) return Malformed(t);
    // Joining is the case where finding the node is the error; its status plays no part.
    if (FindNode(c, sender)) {
      return NewError(kNodeAlreadyRegistered,
                      fmt::format("node {} is already registered", Quote(sender)));
    }
    return assertCapabilities(c, sender, "join", d.NodeJoin->Annotations);
  }
  if (t == proto::kNodeLeave) {
    if (!d.NodeLeave) return Malformed(t);
    return assertNodeStatus(c, d.NodeLeave->NodeId, kOkOrSuspended);
  }
  if (t == proto::kNodeResume) {
    if (!d.NodeResume) return Malformed(t);
    return requireNodeResume(c, *d.NodeResume);
  }
  if (t == proto::kNodeSuspend) {
    if (!d.NodeSuspend) return Malformed(t);
    return requireNodeSuspend(c, *d.NodeSuspend);
  }
  if (t == proto::kResourceList) {
    if (!d.ResourceList) return Malformed(t);
    return requireResourceList(c, sender, *d.ResourceList);
  }
  if (t == proto::kCleanupBroken) {
    if (!d.CleanupBroken) return Malformed(t);
    return requireCleanupBroken(c, *d.CleanupBroken);
  }
  if (t == proto::kResourceModify) {
    if (!d.ResourceModify) return Malformed(t);
    return requireResourceModify(c, sender, *d.ResourceModify);
  }
  if (t == proto::kRelocationReply) {
    if (!d.RelocationReply) return Malformed(t);
    if (auto err = assertNodeStatus(c, sender, kOkOrSuspended)) return err;
    const std::string& source = d.RelocationReply->SourceNodeId;
    // Resources taken from the broken set have no source node to look up. A real source only has
    // to be registered; its status is left open, so a pending one passes.
    if (source == proto::kBrokenSource) return nullptr;
    return assertNodeExists(c, source);
  }
  if (t == proto::kUnregisterReply) {
    if (!d.UnregisterReply) return Malformed(t);
    return requireUnregisterReply(c, sender, *d.UnregisterReply);
  }
  if (t == proto::kResourceRelocate) {
    if (!d.ResourceRelocate) return Malformed(t);
    const proto::ResourceRelocate& p = *d.ResourceRelocate;
    // The status check runs first, so an unregistered node is reported as that and not as a
    // missing resource.
    if (auto err = assertNodeStatus(c, p.NodeId, kOkOrSuspended)) return err;
    return assertResourceRegistered(c, p.Name, p.NodeId);
  }
  if (t == proto::kAgentInitRequest) {
    if (!d.AgentInitRequest) return Malformed(t);
    // The cluster state is not consulted, so an agent may send this before its node is registered.
    return sender.empty() ? base::New("empty node id specified") : nullptr;
  }
  if (t == proto::kNodeSetAnnotations) {
    if (!d.NodeSetAnnotations) return Malformed(t);
    const proto::NodeSetAnnotations& p = *d.NodeSetAnnotations;
    if (auto err = assertNodeStatus(c, p.NodeId, kOkOrSuspended)) return err;
    // The annotations are those sent for NodeId; the refusal names the sender.
    return assertCapabilities(c, sender, "stay in", p.Annotations);
  }
  // Inbox types end up here too, because only the types compared above are accepted.
  return base::Errorf("unknown message type {}", Quote(t));
}

}  // namespace korvel::outbox
