/*
 * Applies one outbox message to the cluster state in memory. Process refuses unknown types and
 * operations first, then builds a processor for this one message and hands the payload to the
 * method for its type. The methods share the sender, the cluster, the log, the clock and the
 * metrics. Changes to a node's resources go through ModifyResources, which records the node as
 * dirty, while joins, leaves and annotation changes recompute the cluster's capabilities instead.
 * A resource whose relocation or unregistration fails moves from Transition to Broken, unless its
 * mark asks for deletion when a relocation fails.
 */
#include "pkg/korvel/monitor/master/process.h"

#include <algorithm>
#include <vector>

#include "pkg/base/text.h"
#include "pkg/korvel/annotations/annotations.h"
#include "pkg/korvel/kvclient/codec.h"
#include "pkg/korvel/kvclient/conversion/conversion.h"

namespace korvel::master {
namespace {

using globalstate::Node;
using globalstate::Resource;

// The suspend token that the crash processor sets when a node crashed too often.
constexpr std::string_view kCrashThresholdToken = "node_crash_per_hour_threshold";

// Converted first, so that the log shows the resource in its stored form.
std::string ResourceText(const Resource& r) {
  return RecordText(conversion::MakeStoredResource(r));
}

// Gives one "key=value" string per annotation, such as "x=1", in the order of the map.
logging::Value AnnotationsValue(const proto::Annotations& a) {
  logging::Value::Strings out;
  for (const auto& [k, v] : a) out.push_back(k + "=" + v);
  return out;
}

// Process asks this before it touches the state. The comparison is exact, and resourceModify
// relies on the answer: its last branch takes whatever is left to be a move or a rename.
bool KnownOperation(std::string_view op) {
  for (std::string_view known :
       {proto::kResourceOperationAdd, proto::kResourceOperationSet, proto::kResourceOperationMove,
        proto::kResourceOperationDelete, proto::kResourceOperationRename}) {
    if (op == known) return true;
  }
  return false;
}

// Lives for one Process call, which is why it can hold the sender, the state and the log by
// reference.
class processor {
 public:
  processor(const std::string& sender, Cluster& c, const logging::Entry& log, ProcessSeams seams)
      : sender_(sender),
        c_(c),
        log_(log),
        clock_(seams.clock != nullptr ? *seams.clock : base::SystemClock()),
        metrics_(seams.metrics != nullptr ? *seams.metrics : instrumentation::Default()) {}

  void join(const proto::NodeJoin& p) {
    // The node is built from scratch, so one that joins again loses its former suspend tokens,
    // annotations and resources. The write goes to Nodes directly and not through ModifyResources,
    // which leaves the sender out of the dirty set.
    c_.Nodes[sender_] = globalstate::NewNodeBuilder()
                            .Resources(conversion::MakeRuntimeResources(p.Resources))
                            .Annotations(p.Annotations)
                            .Address(p.NodeAddress)
                            .Build();
    // The cluster has only the capabilities that its nodes share: when a node with "basic,pr"
    // joins a cluster that has basic, pr and ob:rlg, basic and pr remain.
    c_.UpdateCapabilities();
  }

  void leave(const proto::NodeLeave& p) {
    // Only the node entry goes. Transitions from or to the node and broken resources stay as they
    // are.
    if (auto it = c_.Nodes.find(p.NodeId); it != c_.Nodes.end()) c_.Nodes.erase(it);
    c_.UpdateCapabilities();
  }

  void resume(const proto::NodeResume& p) {
    Node* n = node(p.NodeId);
    if (n == nullptr) return;
    for (const auto& id : p.Tokens) {
      auto held = std::find_if(n->SuspendTokens.begin(), n->SuspendTokens.end(),
                               [&](const proto::NodeSuspendToken& t) { return t.Id == id; });
      if (held != n->SuspendTokens.end()) n->SuspendTokens.erase(held);
      // Stands outside the check for a held token, so the gauge goes to 0 even when the node does
      // not hold this one.
      if (id == kCrashThresholdToken) {
        metrics_.SetNodeCrashThresholdStatus(p.NodeId, n->Annotations.GetHostname(), 0);
      }
    }
    // Reached with an empty token list too, so resuming a node that holds no token sets it to ok.
    // With a and b held, resuming a alone leaves the status as it was.
    if (n->SuspendTokens.empty()) n->Status = proto::kNodeStatusOk;
  }

  void suspend(const proto::NodeSuspend& p) {
    Node* n = node(p.NodeId);
    if (n == nullptr) return;
    // Set before the tokens are looked at, so an empty list, or one with only held tokens, still
    // suspends the node.
    n->Status = proto::kNodeStatusSuspended;
    // Taken once, so that all new tokens of one message carry the same time.
    const base::Time now = clock_.Now().StripMono().Local();
    for (const auto& t : p.Tokens) {
      // Looks at the growing list, so an id repeated within the message is caught as well. The
      // token already held keeps its reason and time.
      bool held = std::any_of(n->SuspendTokens.begin(), n->SuspendTokens.end(),
                              [&](const proto::NodeSuspendToken& h) { return h.Id == t.Id; });
      if (held) {
        log_.WithFields({{"token", t.Id}, {"node_id", sender_}})
            .Warn("repetitive node suspend token");
        continue;
      }
      n->SuspendTokens.push_back(proto::NodeSuspendToken{t, now});
      if (t.Id == kCrashThresholdToken) {
        metrics_.SetNodeCrashThresholdStatus(p.NodeId, n->Annotations.GetHostname(), 1);
      }
    }
  }

  // Makes the sender's registrations follow its report in two passes. The first adds or updates
  // what was reported; the second removes what is broken, in transition or absent from the report.
  // Broken and Transition win over the report, so a resource found there is not registered even if
  // the node names it. An empty report clears the node.
  void resourceList(const proto::ResourceList& p) {
    Node* n = node(sender_);
    if (n == nullptr) return;
    // Taking the handle does not yet mark the node dirty, so a report that matches the state
    // leaves the dirty set empty.
    Resources list = c_.ModifyResources(sender_);
    for (const auto& [name, reported] : p.Resources) {
      const Resource r = conversion::MakeRuntimeResource(reported);
      const logging::Entry log = log_.WithField("resource_id", name);
      if (auto b = c_.Broken.find(name); b != c_.Broken.end()) {
        log.WithFields({{"resource", ResourceText(b->second)}, {"resolution", "leave it broken"}})
            .Warn("a broken resource is reported to be registered on the node");
      } else if (c_.Transition.ResourceExists(name)) {
        log.WithField("resolution", "leave it in transition")
            .Warn("a resource in transition is reported to be registered on the node");
      } else if (auto own = n->Resources.Content.find(name); own != n->Resources.Content.end()) {
        if (!own->second.IsEqual(r)) {
          log.WithFields(
                 {{"mod_resource", ResourceText(r)}, {"orig_resource", ResourceText(own->second)}})
              .Warn("existing resource contents differ");
          list.Update(name, r);
        }
      } else {
        log.WithField("resource", ResourceText(r)).Warn("detect new resource");
        list.Update(name, r);
      }
    }
    // The names first: the pass removes entries from the list it walks.
    std::vector<std::string> names;
    for (const auto& [name, r] : n->Resources.Content) names.push_back(name);
    for (const auto& name : names) {
      const logging::Entry log = log_.WithField("resource_id", name);
      if (auto b = c_.Broken.find(name); b != c_.Broken.end()) {
        log.WithFields({{"resource", ResourceText(b->second)},
                        {"resolution", "remove registration, leave broken"}})
            .Warn("found a broken resource which is registered on the node");
      } else if (c_.Transition.ResourceExists(name)) {
        log.WithField("resolution", "remove registration, leave it in transition")
            .Warn("found a resource in transition which is registered on the node");
      } else if (!p.Resources.contains(name)) {
        // The entry has to be read for the log before the Delete below removes it.
        log.WithField("resource", ResourceText(n->Resources.Content.at(name)))
            .Warn("detect resource absence");
      } else {
        // Reported and neither broken nor in transition, so the first pass has already brought it
        // up to date.
        continue;
      }
      list.Delete(name);
    }
  }

  // Add and set both write the given record under the sender. Move and rename take no record from
  // the message: they carry the registered one, with its broken mark, to another node or name.
  void resourceModify(const proto::ResourceModify& p) {
    const std::string_view op = p.Operation;
    if (op == proto::kResourceOperationAdd || op == proto::kResourceOperationSet) {
      if (p.Resource)
        c_.ModifyResources(sender_).Update(p.Name, conversion::MakeRuntimeResource(*p.Resource));
    } else if (op == proto::kResourceOperationDelete) {
      c_.ModifyResources(sender_).Delete(p.Name);
    } else {
      const bool move = op == proto::kResourceOperationMove;
      // A move names its source, so any sender may ask for it; a rename stays on the sender's own
      // node.
      const std::string& from = move ? p.Source : sender_;
      Node* n = node(from);
      if (n == nullptr) return;
      auto it = n->Resources.Content.find(p.Name);
      if (it == n->Resources.Content.end()) return;
      // A copy, because the iterator is no longer valid once Delete removes the entry. Deleting
      // before updating also keeps the record when a rename gives the same name again.
      const Resource r = it->second;
      c_.ModifyResources(from).Delete(p.Name);
      if (move) {
        c_.ModifyResources(p.Target).Update(p.Name, r);
      } else {
        c_.ModifyResources(from).Update(p.Target, r);
      }
    }
  }

  // The sender is the node that was to receive the resources. A reply from dst naming the source
  // src therefore finds what travels from src to dst, but not an entry that goes from dst to src.
  // A result without an entry is skipped and the others still apply.
  void relocationReply(const proto::RelocationReply& p) {
    for (const auto& [name, result] : p.Results) {
      const logging::Entry log = log_.WithField("resource_id", name);
      auto r = c_.Transition.GetResource(name, p.SourceNodeId, sender_);
      if (!r) {
        log.WithField("reply", RecordText(p))
            .Warn("received relocation reply for missing resource");
        continue;
      }
      // The entry goes whatever the result was. The resource then lands on the sender, in Broken
      // or, if it failed with DeleteOnRelocationFailure set, nowhere.
      c_.Transition.Delete(name, p.SourceNodeId, sender_);
      if (result.Status == proto::kRelocationOk) {
        log.WithField("node_id", sender_).Info("relocated resource to node");
        if (r->Broken) {
          log.Debug("clear broken status for resource");
          r->Broken.reset();
        }
        c_.ModifyResources(sender_).Update(name, *r);
        continue;
      }
      log.WithFields({{"node_id", sender_}, {"relocation_result", RecordText(result)}})
          .Warn("failed to relocate resource to node");
      if (!r->Broken || !r->Broken->DeleteOnRelocationFailure) toBroken(name, *r, result.Msg);
    }
  }

  // The roles are the reverse of relocationReply: here the sender is the source, and the reply
  // names the target.
  void unregisterReply(const proto::UnregisterReply& p) {
    for (const auto& [name, result] : p.Results) {
      const logging::Entry log = log_.WithField("resource_id", name);
      auto r = c_.Transition.GetResource(name, sender_, p.TargetNodeId);
      if (!r) {
        log.WithField("reply", RecordText(p))
            .Warn("received unregistration reply for missing resource");
        continue;
      }
      // Success leaves the entry in Transition, where the relocation reply of the target still has
      // to find it.
      if (result.Status == proto::kUnregisterOk) {
        log.WithField("node_id", sender_).Info("unregistered resource from node");
        continue;
      }
      log.WithFields({{"node_id", sender_}, {"unregister_result", RecordText(result)}})
          .Warn("failed to unregister resource from node");
      // A failure ends the transition, so a later relocation reply for this resource finds no
      // entry and only causes a warning.
      c_.Transition.Delete(name, sender_, p.TargetNodeId);
      toBroken(name, *r, result.Msg);
    }
  }

  void setAnnotations(const proto::NodeSetAnnotations& p) {
    Node* n = node(p.NodeId);
    if (n == nullptr) return;
    // An empty guard replaces the whole map. With a guard, Patch changes the given keys and keeps
    // the others, or refuses and leaves the map as it was.
    if (p.Guard.empty()) {
      n->Annotations = p.Annotations.Clone();
    } else if (!annotations::Patch(n->Annotations, p.Guard, p.Annotations)) {
      log_.WithFields({{"orig_annotations", AnnotationsValue(n->Annotations)},
                       {"new_annotations", AnnotationsValue(p.Annotations)},
                       {"guard_annotations", AnnotationsValue(p.Guard)}})
          .Warn("annotations patch cannot be applied");
    }
    // Runs after a refused patch too, from the annotations the node had before.
    c_.UpdateCapabilities();
  }

 private:
  // The addressed node; the request rules guarantee it, so a missing one only warns.
  Node* node(const std::string& id) {
    auto it = c_.Nodes.find(id);
    if (it != c_.Nodes.end()) return &it->second;
    log_.WithField("node_id", id).Warn("message addresses an unregistered node, ignoring it");
    return nullptr;
  }

  // Takes the resource by value, so the new mark goes on a copy. An older broken entry of the same
  // name is overwritten.
  void toBroken(const std::string& name, Resource r, const std::string& msg) {
    r.SetBroken(msg, clock_);
    c_.Broken[name] = std::move(r);
  }

  const std::string& sender_;
  Cluster& c_;
  const logging::Entry& log_;
  base::Clock& clock_;
  instrumentation::Metrics& metrics_;
};

// Calls f with the payload of the message's type; false when the payload is missing.
template <typename T, typename F>
bool With(const std::optional<T>& payload, F&& f) {
  if (!payload) return false;
  f(*payload);
  return true;
}

}  // namespace

base::Error Process(const proto::OutboxMessage& msg, const std::string& sender, Cluster& c,
                    const logging::Entry& log, ProcessSeams seams) {
  const std::string_view t = msg.Type;
  const proto::OutboxData& d = msg.Data;
  // Checked before the processor exists, so an unknown operation is refused with the state
  // untouched. A missing payload passes here and ends in the warning below.
  if (t == proto::kResourceModify && d.ResourceModify &&
      !KnownOperation(d.ResourceModify->Operation)) {
    return base::Errorf("unknown resource operation type {}",
                        base::Quote(d.ResourceModify->Operation));
  }
  processor p(sender, c, log, seams);
  // Needs no initial value, because each branch below either assigns it or returns.
  bool present;
  if (t == proto::kNodeJoin) {
    present = With(d.NodeJoin, [&](const auto& v) { p.join(v); });
  } else if (t == proto::kNodeLeave) {
    present = With(d.NodeLeave, [&](const auto& v) { p.leave(v); });
  } else if (t == proto::kNodeResume) {
    present = With(d.NodeResume, [&](const auto& v) { p.resume(v); });
  } else if (t == proto::kNodeSuspend) {
    present = With(d.NodeSuspend, [&](const auto& v) { p.suspend(v); });
  } else if (t == proto::kResourceList) {
    present = With(d.ResourceList, [&](const auto& v) { p.resourceList(v); });
  } else if (t == proto::kResourceModify) {
    present = With(d.ResourceModify, [&](const auto& v) { p.resourceModify(v); });
  } else if (t == proto::kRelocationReply) {
    present = With(d.RelocationReply, [&](const auto& v) { p.relocationReply(v); });
  } else if (t == proto::kUnregisterReply) {
    present = With(d.UnregisterReply, [&](const auto& v) { p.unregisterReply(v); });
  } else if (t == proto::kNodeSetAnnotations) {
    present = With(d.NodeSetAnnotations, [&](const auto& v) { p.setAnnotations(v); });
  } else if (t == proto::kCleanupBroken || t == proto::kResourceRelocate ||
             t == proto::kAgentInitRequest) {
    present = true;  // the master loop acts on these
  } else {
    return base::Errorf("unknown message type {}", base::Quote(t));
  }
  // Validate refuses a message without its payload; one that gets here changes nothing.
  if (!present) log.WithField("type", msg.Type).Warn("message without its payload ignored");
  return nullptr;
}

}  // namespace korvel::master
