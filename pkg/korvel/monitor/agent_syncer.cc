/*
 * Turns the master's calls into commands that one task applies in order, and emits an event once a
 * node's agent may start. The public operations just push; run serves the queue and the initial
 * timer, handle updates the node's state, and deliver sends the event. An agent's request and the
 * end of its node's relocations can come in either order, and whichever is later triggers the
 * answer. Because the task alone touches this state, it needs no lock.
 */
#include "pkg/korvel/monitor/agent_syncer.h"

#include "pkg/logging/component.h"

namespace korvel::monitor {

std::unique_ptr<AgentSyncer> NewAgentSyncer(base::Duration initial) {
  return std::make_unique<AgentSyncer>(initial, base::SystemClock());
}

std::unique_ptr<AgentSyncer> NewAgentSyncerWithClock(base::Duration initial, base::Clock& clock) {
  return std::make_unique<AgentSyncer>(initial, clock);
}

AgentSyncer::AgentSyncer(base::Duration initial, base::Clock& clock)
    : initial_(initial),
      clock_(clock),
      log_(logging::NewComponent("agent_syncer", this)),
      eventch_(0) {}

// The task's callbacks use this object, so it has to be joined before the members go away.
AgentSyncer::~AgentSyncer() { Stop(); }

base::Error AgentSyncer::Start(const base::Context& ctx) {
  logging::ComponentInitMsg(log_, ctx);
  log_.Debug("start");
  task_.Start([this] { run(); });
  return {};
}

void AgentSyncer::Stop() { task_.Stop(); }

void AgentSyncer::InitNode(const std::string& nodeId) {
  task_.Push({agentProcInitNode, nodeId, "", 0});
}

void AgentSyncer::RelocateCount(const std::string& nodeId, int64_t count) {
  task_.Push({agentProcRelocateCount, nodeId, "", count});
}

void AgentSyncer::RelocateDone(const std::string& nodeId) {
  task_.Push({agentProcRelocateDone, nodeId, "", 0});
}

void AgentSyncer::AddRequest(const std::string& nodeId, const std::string& clientId) {
  task_.Push({agentProcAddRequest, nodeId, clientId, 0});
}

void AgentSyncer::DeleteRequest(const std::string& nodeId) {
  task_.Push({agentProcDeleteRequest, nodeId, "", 0});
}

void AgentSyncer::run() {
  // Set before the first command is served, so a request pushed right after Start is held too.
  timer_ = clock_.NewTimer(initial_);
  held_.reserve(16);
  task_.Serve([this] { return std::vector{internal::timerChan(timer_)}; },
              [this](const agentProcCommand& c) { handle(c); },
              [this](size_t) {
                timer_.reset();  // from now on requests are handled as they come
                // Moved out before the loop, then held_ is reset, since a moved-from vector has no
                // guaranteed content.
                auto held = std::move(held_);
                held_ = {};
                for (const auto& [node, client] : held) request(node, client);
              });
  log_.Debug("stop");
}

void AgentSyncer::handle(const agentProcCommand& c) {
  auto it = agents_.find(c.nodeId);
  const bool tracked = it != agents_.end();
  switch (c.action) {
    case agentProcInitNode:
      if (tracked) {
        // A repeated crash report keeps the existing entry, so a running count and a waiting
        // client id survive it.
        log_.WithField("node_id", c.nodeId).Warn("agent is already in syncing");
      } else {
        agents_.emplace(c.nodeId, NodeAgentState{});
      }
      return;
    case agentProcRelocateCount:
      if (!tracked) {
        log_.WithField("node_id", c.nodeId)
            .Error("agent data is missing, cannot update resources count");
        return;
      }
      // The count replaces an earlier one rather than adding to it.
      it->second.Status = AgentSyncRelocating;
      it->second.Count = c.value;
      if (c.value == 0) {
        log_.WithField("node_id", c.nodeId).Debug("node has no resources to relocate");
        complete(c.nodeId, it->second);
      }
      return;
    case agentProcRelocateDone:
      if (!tracked) {
        log_.WithField("node_id", c.nodeId)
            .Info("node is not crashed, skip resource in agent syncer");
        return;
      }
      if (it->second.Status == AgentSyncRelocating) {
        // With a count of 2, the first result leaves 1 and the second leaves 0, which completes
        // the node.
        if (--it->second.Count <= 0) {
          log_.WithField("node_id", c.nodeId).Debug("node resources relocation complete");
          complete(c.nodeId, it->second);
        }
        return;
      }
      log_.WithFields({{"node_id", c.nodeId}, {"status", static_cast<int>(it->second.Status)}})
          .Error("agent is not in processing state, cannot mark resource relocate done");
      // The agent would otherwise wait for a count that is not running.
      if (!it->second.ClientId.empty()) {
        log_.WithField("node_id", c.nodeId).Warn("emergency agent sync response");
        // Status and client id stay as they are; just the waiting agent is released.
        deliver(c.nodeId, it->second.ClientId);
      }
      return;
    case agentProcAddRequest:
      if (timer_) {
        held_.emplace_back(c.nodeId, c.clientId);
      } else {
        request(c.nodeId, c.clientId);
      }
      return;
    case agentProcDeleteRequest:
      log_.WithField("node_id", c.nodeId).Debug("delete node agent request");
      if (tracked) agents_.erase(it);
      return;
  }
  log_.WithField("action", static_cast<int>(c.action)).Error("unknown agent syncer action");
}

// The entry stays tracked as complete. If no agent has asked yet, its later request finds that
// status and is permitted at once.
void AgentSyncer::complete(const std::string& nodeId, NodeAgentState& st) {
  st.Status = AgentSyncComplete;
  if (!st.ClientId.empty()) deliver(nodeId, st.ClientId);
}

void AgentSyncer::request(const std::string& nodeId, const std::string& clientId) {
  log_.WithField("node_id", nodeId).Debug("process agent sync request");
  auto it = agents_.find(nodeId);
  if (it == agents_.end()) {
    log_.WithField("node_id", nodeId).Info("node is not crashed, permit agent start");
    permit(nodeId, clientId);
  } else if (it->second.Status == AgentSyncComplete) {
    log_.WithField("node_id", nodeId).Debug("agent sync completed, permit agent start");
    permit(nodeId, clientId);
  } else {
    it->second.ClientId = clientId;  // a later request replaces an earlier one
  }
}

void AgentSyncer::permit(const std::string& nodeId, const std::string& clientId) {
  // Forgets the crash, so further requests take the path of a node that isn't crashed. nodeId must
  // not refer to the map's own key, which this erases; the callers pass the command's or the held
  // copy.
  agents_.erase(nodeId);
  deliver(nodeId, clientId);
}

void AgentSyncer::deliver(const std::string& nodeId, const std::string& clientId) {
  log_.WithField("node_id", nodeId).Debug("send agent sync response");
  // The channel has no buffer, so this waits until the receiver takes the event or the task is
  // stopped.
  task_.Deliver(eventch_, AgentSyncEvent{nodeId, clientId});
}

}  // namespace korvel::monitor
