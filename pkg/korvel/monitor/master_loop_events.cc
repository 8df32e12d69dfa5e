// MasterLoop's events that write: outbox messages with their follow-ups, crash batches and
// the gate's permissions. Each writes everything it changes in one multi-key write.
#include <fmt/format.h>

#include "pkg/keyvalue/client/put_multiple.h"
#include "pkg/korvel/globalconf/param.h"
#include "pkg/korvel/kvclient/conversion/conversion.h"
#include "pkg/korvel/kvclient/mailbox/mailbox.h"
#include "pkg/korvel/monitor/master/process.h"
#include "pkg/korvel/monitor/master_messages.h"
#include "pkg/korvel/proto/outbox/require.h"
#include "pkg/korvel/proto/outbox/validate.h"

namespace korvel::monitor {
namespace {

// HasToken matches on this id, so a node that reaches the threshold again keeps its existing token
// instead of getting a second one.
constexpr std::string_view kPerHourTokenId = "node_crash_per_hour_threshold";
constexpr std::string_view kPerHourTokenDescription =
    "Reached NODE_CRASH_PER_HOUR_THRESHOLD. See 'man korvel'.";

bool HasToken(const globalstate::Node& n, std::string_view id) {
  for (const auto& t : n.SuspendTokens) {
    if (t.Id == id) return true;
  }
  return false;
}

logging::Value TimesValue(const std::vector<base::Time>& ts) {
  logging::Value::Strings out;
  for (const auto& t : ts) out.push_back(t.RFC3339Nano());
  return out;
}

}  // namespace

// A message that is refused is dropped and nullptr returned, so the loop goes on. A returned error
// makes run() end the loop, and the message then stays in the outbox because nothing has trimmed
// it.
base::Error MasterLoop::handleOutbox(const proto::OutboxEvent& ev) {
  const std::string& type = ev.Msg.Type;
  log_.WithFields({{"msg_type", type}, {"node_id", ev.NodeId}, {"msg_id", ev.Id}})
      .Info("receive outbox message");
  if (log_.GetLogger()->Enabled(logging::Level::Debug)) {  // the encoding is not free
    log_.WithField("message", master::RecordText(ev.Msg)).Debug("message contents");
  }

  base::Error rejected = outbox::Validate(ev.Msg);
  base::Error failed;
  // Filled before Process changes the cluster, because followUp still needs the address and
  // hostname of a leaving node afterwards. Both stay empty if the node isn't registered.
  leavingNode leaving;
  if (!rejected) {
    s_.Modify([&](master::Cluster& c) {
      // The check shares one Modify with Process, so the change is applied to the same cluster
      // state that was checked.
      rejected = outbox::Require(ev.Msg, ev.NodeId, c);
      if (rejected) return;
      if (type == proto::kNodeLeave) {
        auto n = c.Nodes.find(ev.Msg.Data.NodeLeave->NodeId);
        if (n != c.Nodes.end()) {
          leaving = {n->second.Address, n->second.Annotations.GetHostname()};
        }
      }
      failed = master::Process(ev.Msg, ev.NodeId, c, log_,
                               master::ProcessSeams{.clock = &clock_, .metrics = &metrics_});
    });
  }
  // A relocation away from a node without a heartbeat entry cannot be carried out; as an
  // error it would end every new instance on the same stored message.
  if (!rejected && !failed && type == proto::kResourceRelocate &&
      !hbWatcher_->GetCacheEntry(ev.Msg.Data.ResourceRelocate->NodeId)) {
    rejected = base::New("resource relocation error: source node is not registered");
  }
  if (rejected) {
    log_.Warn(rejected.Text());
    mailbox::DeleteOutboxMessage(ctx_, *client_, ev.NodeId, ev.Id);  // a failure changes nothing
    return nullptr;
  }
  if (failed) return failed;

  // This has to come before Serialize: some follow-ups change the state themselves, such as a
  // relocation reply deleting finished resources, and those changes belong in the same write.
  auto items = followUp(ev, leaving);
  if (!items) return items.error();
  auto state = s_.Serialize();
  if (!state) return state.error();
  items->push_back(std::move(*state));
  // An init request isn't trimmed here. It stays in the outbox until handleAgentSync writes the
  // reply, so a loop that ends in between leaves it stored for the next one.
  const bool held = type == proto::kAgentInitRequest;
  if (!held) items->push_back(mailbox::PrepareTrimmedOutboxMessage(ev.NodeId, ev.Id));
  std::string left;
  if (type == proto::kNodeLeave) {
    left = ev.Msg.Data.NodeLeave->NodeId;
    // followUp has already deleted the leaving node's gate request, so its held init requests are
    // trimmed now instead of waiting for a reply. Indexing creates an empty list for a node
    // without held requests; the erase after the write removes it again.
    for (const auto& id : heldInit_[left]) {
      items->push_back(mailbox::PrepareTrimmedOutboxMessage(left, id));
    }
  }
  // heldInit_ is updated only once this write has succeeded, so it doesn't run ahead of the store.
  if (base::Error err = keyvalue::client::PutMultiple(ctx_, *client_, *items)) return err;
  if (held) heldInit_[ev.NodeId].push_back(ev.Id);
  if (!left.empty()) heldInit_.erase(left);
  if (type != proto::kNodeSetAnnotations) s_.UpdateResourceMetrics();
  return nullptr;
}

// Returns the inbox messages to be written together with the state; a type without a branch yields
// an empty list. Calls on crash_, gate_ and metrics_ and the changes to s_ take effect in memory
// at once, ahead of the caller's write.
base::Result<InboxItems> MasterLoop::followUp(const proto::OutboxEvent& ev,
                                              const leavingNode& leaving) {
  const std::string& type = ev.Msg.Type;
  const proto::OutboxData& d = ev.Msg.Data;
  if (type == proto::kNodeJoin) {
    return prepareBroadcast(ev.NodeId, d.NodeJoin->NodeAddress, "node_join", {});
  }
  if (type == proto::kNodeLeave) {
    // The leaving node is the one named in the message, which may differ from the sender in
    // ev.NodeId. The crash candidate, gate request and metric are all cleared for this id.
    const std::string& id = d.NodeLeave->NodeId;
    crash_->DeleteNodeForcefully(id);
    gate_->DeleteRequest(id);
    metrics_.ResetNodeCrashThresholdStatus(id, leaving.hostname);
    return prepareBroadcast(id, leaving.address, "node_leave", {});
  }
  if (type == proto::kNodeSuspend) {
    crash_->DeleteNodeForcefully(d.NodeSuspend->NodeId);
    return InboxItems{};
  }
  if (type == proto::kCleanupBroken) {
    const proto::CleanupBroken& p = *d.CleanupBroken;
    const logging::Entry base;
    // Three cases: with relocation the work goes to relocateBroken, without it a given name drops
    // that one entry, and an empty name drops all of them.
    if (!p.WithoutRelocation) {
      return relocateBroken(p);
    } else if (!p.Name.empty()) {
      base.WithField("resource_id", p.Name).Info("cleanup broken resource without relocation");
      s_.Modify([&](master::Cluster& c) { c.Broken.erase(p.Name); });
    } else {
      base.Info("cleanup all broken resources without relocation");
      s_.Modify([&](master::Cluster& c) { c.Broken = {}; });
    }
    return InboxItems{};
  }
  if (type == proto::kRelocationReply) {
    const proto::RelocationReply& p = *d.RelocationReply;
    for (const auto& [name, result] : p.Results) {
      s_.Modify([&](master::Cluster& c) { c.ModifyResources(p.SourceNodeId).Delete(name); });
      // Called once per result, whatever its status: a reply with two successes and one failure
      // calls it three times and deletes three resources. A failed relocation therefore doesn't
      // hold the gate back.
      gate_->RelocateDone(p.SourceNodeId);
      const logging::Entry log =
          log_.WithFields({{"node_id", p.SourceNodeId}, {"resource_id", name}});
      if (result.Status == proto::kRelocationOk) {
        log.Info("resource has been relocated successfully");
      } else {
        log.Warn("resource relocation has failed");
      }
    }
    // Checked after the loop, when every resource named in this reply has been deleted, so the
    // evacuation is reported at most once per reply.
    if (s_.TransitionComplete(p.SourceNodeId)) {
      log_.WithField("node_id", p.SourceNodeId).Info("resources have been evacuated from node");
    }
    return InboxItems{};
  }
  if (type == proto::kUnregisterReply) return followUnregisterReply(ev.NodeId, *d.UnregisterReply);
  if (type == proto::kResourceRelocate) {
    const proto::ResourceRelocate& q = *d.ResourceRelocate;
    // The entry was there when the message was admitted; should its key have expired
    // since, the announcement goes out without a client id.
    std::optional<heartbeat::CacheEntry> e = hbWatcher_->GetCacheEntry(q.NodeId);
    handleResourceRelocation(q, e ? e->ClientId : std::string());
    return relocateResource(q);
  }
  if (type == proto::kAgentInitRequest) {
    log_.WithFields({{"node_id", ev.NodeId}, {"client_id", d.AgentInitRequest->ClientId}})
        .Info("agent initialization request");
    // No inbox item is made yet. The gate later delivers an event on its Result channel, and
    // handleAgentSync builds the reply from that.
    gate_->AddRequest(ev.NodeId, d.AgentInitRequest->ClientId);
    return InboxItems{};
  }
  return InboxItems{};
}

// Turns successful unregistrations into relocation requests for the target node. With three
// results, one failed, one carrying a record and one found neither in the reply nor in the
// transition, the decision holds a single item.
base::Result<InboxItems> MasterLoop::followUnregisterReply(const std::string& sender,
                                                           const proto::UnregisterReply& p) {
  scheduler::Decision decision;
  for (const auto& [name, result] : p.Results) {
    const logging::Entry log = log_.WithFields({{"node_id", sender}, {"resource_id", name}});
    if (result.Status != proto::kUnregisterOk) {
      log.Warn("resource unregistration has failed");
      // A resource that failed to unregister is deleted from the sender's resources and not passed
      // to the target, so this reply doesn't register it there.
      s_.Modify([&](master::Cluster& c) { c.ModifyResources(sender).Delete(name); });
      continue;
    }
    log.Info("resource has been unregistered successfully");
    std::optional<globalstate::Resource> r;
    if (result.Resource) {
      r = conversion::MakeRuntimeResource(*result.Resource);
    } else {
      // An agent always sends the record; without one, the copy the transition holds is
      // what the target must take over. An empty record would register nothing usable.
      s_.Read([&](const globalstate::Cluster& c) {
        r = c.Transition.GetResource(name, sender, p.TargetNodeId);
      });
      if (!r) {
        log.Warn("unregistered resource without a record skipped");
        continue;
      }
    }
    decision.AddRelocationItem(p.TargetNodeId, name, r->Clone());
  }
  return prepareRelocateRequests(sender, decision);
}

// Second half of an agent init request: the reply and the trimming of the requests it answers go
// into one write, so a request isn't removed without its reply being stored.
base::Error MasterLoop::handleAgentSync(const AgentSyncEvent& ev) {
  auto items = prepareAgentInitReply(ev.NodeId, ev.ClientId);
  if (!items) return items.error();
  auto held = heldInit_.find(ev.NodeId);
  if (held != heldInit_.end()) {
    // A node may have sent several init requests before the gate let it through; this one reply
    // settles them all.
    for (const auto& id : held->second) {
      items->push_back(mailbox::PrepareTrimmedOutboxMessage(ev.NodeId, id));
    }
  }
  if (base::Error err = keyvalue::client::PutMultiple(ctx_, *client_, *items)) return err;
  // Erased only after the write, so the ids are still known if it fails. The iterator is still
  // valid because nothing touches heldInit_ in between.
  if (held != heldInit_.end()) heldInit_.erase(held);
  return nullptr;
}

// Sorts each crashed node into suspended, ignored or pending, then writes the state and all
// requests for the batch together. A node that becomes pending gets its crash task only after that
// write.
base::Error MasterLoop::handleCrashBatch(const std::vector<CrashEvent>& batch) {
  const std::string masterId = client_->GetNodeId();
  // Applies only when the master is alone in the batch and alone in the cluster. It returns before
  // any crash history or status is touched, so nothing is written.
  if (batch.size() == 1 && batch[0].NodeId == masterId) {
    size_t registered = 0;
    s_.Read([&](const globalstate::Cluster& c) { registered = c.Nodes.size(); });
    if (registered == 1) {
      logging::Entry().Warn(
          "ignoring master crash since it's the sole registered node in the cluster");
      crash_->DeleteNodeForcefully(masterId);
      return nullptr;
    }
  }
  // Read once for the whole batch. Without the capability a node that reaches the threshold still
  // gets the suspended status, just no token.
  bool tokens = false;
  s_.Read(
      [&](const globalstate::Cluster& c) { tokens = c.Capabilities.Contain(proto::kCapObNst); });

  InboxItems items;
  std::vector<CrashEvent> handled;
  for (const CrashEvent& ev : batch) {
    // One reading of the clock serves the log, the crash history, the token and the reboot
    // request, so they all carry the same time for this crash.
    const base::Time now = clock_.Now();
    log_.WithField("node_id", ev.NodeId).LogAt(logging::Level::Warning, now, "node crash");
    bool reached = false;
    bool wasSuspended = false;
    std::string hostname;
    s_.ModifyNode(ev.NodeId, [&](globalstate::Node& n) {
      const uint64_t threshold = configMon_.Value(globalconf::NODE_CRASH_PER_HOUR_THRESHOLD).Uint();
      log_.WithFields({{"node_id", ev.NodeId},
                       {"threshold", threshold},
                       {"crash_history", TimesValue(n.CrashHistory)},
                       {"event_timestamp", now}})
          .Debug("update crash history");
      // Taken before the status is overwritten below; afterwards a node suspended just now would
      // look the same as one suspended earlier.
      wasSuspended = n.Status == proto::kNodeStatusSuspended;
      reached = n.UpdateCrashHistory(now, threshold);
      if (reached) {
        log_.WithFields({{"node_id", ev.NodeId}, {"threshold", threshold}})
            .Warn("suspend node since per hour crash threshold is reached");
        n.Status = std::string(proto::kNodeStatusSuspended);
        hostname = n.Annotations.GetHostname();
        if (tokens && !HasToken(n, kPerHourTokenId)) {
          proto::NodeSuspendToken t;
          t.Id = kPerHourTokenId;
          t.Description = kPerHourTokenDescription;
          t.Timestamp = now;
          n.SuspendTokens.push_back(std::move(t));
        }
      } else if (!wasSuspended) {
        n.Status = std::string(proto::kNodeStatusPending);
        // Stored with the status so that Start can resume the evacuation under the same client id
        // if this loop ends before it is finished.
        n.PendingClientId = ev.ClientId;
      }
    });
    if (reached) {
      metrics_.SetNodeCrashThresholdStatus(ev.NodeId, hostname, 1);
      // A suspended node is no longer a crash candidate: it must not count in lockout and
      // reboot decisions until it is resumed and seen again.
      crash_->DeleteNodeForcefully(ev.NodeId);
      if (!wasSuspended) {
        // An error here goes to sendError instead of being returned, so the remaining nodes are
        // still handled and the state, including this suspension, is still written.
        if (base::Error err =
                notifyBroadcast(ev.NodeId, "node_crash", {"CLIENT_ID=" + ev.ClientId})) {
          sendError(err);
        }
      }
      continue;
    }
    if (wasSuspended) {
      // Suspended after its batch formed: it keeps its status and tokens and is not
      // evacuated (which would end it "ok" while it still holds tokens).
      log_.WithField("node_id", ev.NodeId).Warn("ignore crash of a suspended node");
      crash_->DeleteNodeForcefully(ev.NodeId);
      continue;
    }
    auto orders = prepareRebootRequest(ev.NodeId, ev.Reboot, now);
    if (!orders) return orders.error();
    log_.WithFields({{"node_id", ev.NodeId}, {"reboot", ev.Reboot}})
        .Debug("prepare node crash report and reboot request");
    items.insert(items.end(), orders->begin(), orders->end());
    log_.WithField("node_id", ev.NodeId).Info("prepare node agent request");
    gate_->InitNode(ev.NodeId);
    handled.push_back(ev);
  }
  // Written even when no node was handled, because crash histories, statuses and tokens may have
  // changed for suspended nodes.
  auto state = s_.Serialize();
  if (!state) return state.error();
  items.push_back(std::move(*state));
  if (base::Error err = keyvalue::client::PutMultiple(ctx_, *client_, items)) return err;
  // Started only after the write, so a node is stored as pending before its evacuation begins. If
  // the loop ends midway, the next Start finds that status and takes the task up again.
  for (const CrashEvent& ev : handled) startCrashTask(ev.NodeId, ev.ClientId);
  return nullptr;
}

}  // namespace korvel::monitor
