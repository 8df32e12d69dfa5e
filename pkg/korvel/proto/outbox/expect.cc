/*
 * Judges from a cluster state alone whether a request's promised effect is visible. Expect picks
 * the check by message type, and a missing payload gives false before any helper dereferences it.
 * The helpers look up nodes and resources as pointers, where null means not found, and compare
 * what they find with the request. Some checks look at the local node and others at a node named
 * in the payload. The result describes the state, not its cause: an effect that was already there
 * also counts.
 */
#include "pkg/korvel/proto/outbox/expect.h"

#include <algorithm>

#include "pkg/korvel/annotations/equal.h"

namespace korvel::outbox {
namespace {

using globalstate::Cluster;
using globalstate::Node;

const Node* Find(const Cluster& s, std::string_view id) {
  auto it = s.Nodes.find(std::string(id));
  return it == s.Nodes.end() ? nullptr : &it->second;
}

// Accepts a null node, so the result of Find can be passed straight in; an unregistered node then
// lists nothing.
const globalstate::Resource* Listed(const Node* n, const std::string& name) {
  if (!n) return nullptr;
  auto it = n->Resources.Content.find(name);
  return it == n->Resources.Content.end() ? nullptr : &it->second;
}

bool HasToken(const Node& n, const std::string& id) {
  return std::any_of(n.SuspendTokens.begin(), n.SuspendTokens.end(),
                     [&](const auto& t) { return t.Id == id; });
}

bool SameResource(const globalstate::Resource* r, const proto::ClusterResource& want) {
  return r && r->Path == want.Path && r->Priority == want.Priority;
}

// Without kCapObNst the status alone decides and the tokens are ignored. With it, the node must
// hold every requested token as well; extra tokens on the node do no harm.
bool Suspended(const proto::NodeSuspend& p, const Cluster& s) {
  const Node* n = Find(s, p.NodeId);
  if (!n || n->Status != proto::kNodeStatusSuspended) return false;
  if (!s.Capabilities.Contain(proto::kCapObNst)) return true;
  return std::all_of(p.Tokens.begin(), p.Tokens.end(),
                     [&](const auto& t) { return HasToken(*n, t.Id); });
}

// A resume may remove one token while others keep the node suspended. For a node left with t1
// after a resume of t0, the token list is not empty, so the expected status is suspended and the
// result is true.
bool Resumed(const proto::NodeResume& p, const Cluster& s) {
  const Node* n = Find(s, p.NodeId);
  if (!n) return false;
  if (!s.Capabilities.Contain(proto::kCapObNst)) return n->Status == proto::kNodeStatusOk;
  for (const auto& id : p.Tokens) {
    if (HasToken(*n, id)) return false;
  }
  return n->Status ==
         (n->SuspendTokens.empty() ? proto::kNodeStatusOk : proto::kNodeStatusSuspended);
}

// A requested resource that is broken or in transition must be absent from the node; each other
// one must be listed with the same path and priority. If nfs-a is listed, nfs-x broken and nfs-t
// in transition, kept ends at 1.
bool ListApplied(const proto::ResourceList& p, std::string_view local, const Cluster& s) {
  const Node* n = Find(s, local);
  if (!n) return false;
  size_t kept = 0;
  for (const auto& [name, res] : p.Resources) {
    bool gone = s.Broken.count(name) || s.Transition.ResourceExists(name);
    const auto* listed = Listed(n, name);
    if (gone) {
      if (listed) return false;
      continue;
    }
    if (!SameResource(listed, res)) return false;
    ++kept;
  }
  // Equal sizes rule out leftovers: each kept name was found, so one entry more on the node means
  // a resource the list did not contain.
  return n->Resources.Content.size() == kept;
}

bool Modified(const proto::ResourceModify& p, std::string_view local, const Cluster& s) {
  const Node* here = Find(s, local);
  if (p.Operation == proto::kResourceOperationAdd || p.Operation == proto::kResourceOperationSet) {
    return p.Resource && SameResource(Listed(here, p.Name), *p.Resource);
  }
  if (p.Operation == proto::kResourceOperationMove) return Listed(Find(s, p.Target), p.Name);
  // The node itself must be registered, or its absence would pass for a completed delete.
  if (p.Operation == proto::kResourceOperationDelete) return here && !Listed(here, p.Name);
  if (p.Operation == proto::kResourceOperationRename) return Listed(here, p.Target);
  return false;
}

// A result with the ok status needs the resource on the local node; a result with another status
// needs it in the broken set. No results at all give true once the local node is registered.
template <typename Results, typename Status>
bool Replied(const Results& results, Status ok, std::string_view local, const Cluster& s) {
  const Node* here = Find(s, local);
  if (!here) return false;
  for (const auto& [name, r] : results) {
    bool fine = r.Status == ok ? Listed(here, name) != nullptr : s.Broken.count(name) > 0;
    if (!fine) return false;
  }
  return true;
}

bool Annotated(const proto::NodeSetAnnotations& p, const Cluster& s) {
  const Node* n = Find(s, p.NodeId);
  if (!n) return false;
  // An empty guard means the request replaces the whole map. With a guard, the sent keys are laid
  // over the node's current ones, and the comparison holds only if that changes nothing that
  // annotations::Equal distinguishes.
  if (p.Guard.empty()) return annotations::Equal(n->Annotations, p.Annotations);
  proto::Annotations overlaid = n->Annotations;
  for (const auto& [k, v] : p.Annotations) overlaid[k] = v;
  return annotations::Equal(n->Annotations, overlaid);
}

}  // namespace

bool Expect(const proto::OutboxMessage& msg, std::string_view local, const Cluster& s) {
  const auto& d = msg.Data;
  const auto& t = msg.Type;
  if (t == proto::kNodeJoin) return Find(s, local) != nullptr;
  if (t == proto::kNodeLeave) return d.NodeLeave && !Find(s, d.NodeLeave->NodeId);
  if (t == proto::kNodeSuspend) return d.NodeSuspend && Suspended(*d.NodeSuspend, s);
  if (t == proto::kNodeResume) return d.NodeResume && Resumed(*d.NodeResume, s);
  if (t == proto::kResourceList) return d.ResourceList && ListApplied(*d.ResourceList, local, s);
  if (t == proto::kCleanupBroken) {
    if (!d.CleanupBroken) return false;
    // An empty name stands for all broken resources, so none may be left.
    return d.CleanupBroken->Name.empty() ? s.Broken.empty()
                                         : !s.Broken.count(d.CleanupBroken->Name);
  }
  if (t == proto::kResourceModify) return d.ResourceModify && Modified(*d.ResourceModify, local, s);
  if (t == proto::kRelocationReply) {
    return d.RelocationReply && Replied(d.RelocationReply->Results, proto::kRelocationOk, local, s);
  }
  if (t == proto::kUnregisterReply) {
    return d.UnregisterReply && Replied(d.UnregisterReply->Results, proto::kUnregisterOk, local, s);
  }
  if (t == proto::kResourceRelocate) {
    return d.ResourceRelocate &&
           Listed(Find(s, d.ResourceRelocate->NodeId), d.ResourceRelocate->Name);
  }
  if (t == proto::kNodeSetAnnotations) {
    return d.NodeSetAnnotations && Annotated(*d.NodeSetAnnotations, s);
  }
  return false;
}

}  // namespace korvel::outbox
