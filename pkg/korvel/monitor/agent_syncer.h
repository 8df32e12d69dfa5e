// AgentSyncer: the master's gate for the start of node agents. The master hands it every
// agent start request (AddRequest) and answers with an agent-init reply for every event on
// Result(). A node it knows no crash of is permitted at once; a crashed node (InitNode) is
// held until as many relocation results came back (RelocateDone) as its evacuation sent
// (RelocateCount). During the initial delay after the task starts every request is held,
// then they are handled together in arrival order. It writes nothing and runs nothing.
// Contract: one task, started by Start and joined by Stop, alone owns the tracked nodes,
// the held requests and the timer. Command operations never wait (an unbounded FIFO;
// commands take effect in the order given) and after Stop return without effect. A
// delivery is a hand-off: while it waits the task takes no command and no expiry; Stop
// drops it. Result() has one receiver, the master loop.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pkg/base/chan.h"
#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/korvel/monitor/command_task.h"
#include "pkg/logging/logger.h"

namespace korvel::monitor {

// Logged as its number.
enum AgentSyncStatus : int {
  AgentSyncPending = 0,     // crashed; the number of resources to move is not known yet
  AgentSyncRelocating = 1,  // relocations were sent; Count results are still awaited
  AgentSyncComplete = 2,    // nothing (more) to wait for
};

struct NodeAgentState {
  std::string ClientId;  // of the agent's latest request; empty until one arrived
  AgentSyncStatus Status = AgentSyncPending;
  int64_t Count = 0;
};

// The agent of NodeId, started with ClientId, may be answered.
struct AgentSyncEvent {
  std::string NodeId;
  std::string ClientId;
  friend bool operator==(const AgentSyncEvent&, const AgentSyncEvent&) = default;
};

enum agentProcAction : int {
  agentProcInitNode = 0,
  agentProcRelocateCount = 1,
  agentProcRelocateDone = 2,
  agentProcAddRequest = 3,
  agentProcDeleteRequest = 4,
};

struct agentProcCommand {
  agentProcAction action = agentProcInitNode;
  std::string nodeId;
  std::string clientId;
  int64_t value = 0;
};

class AgentSyncer {
 public:
  AgentSyncer(base::Duration initial, base::Clock& clock);
  ~AgentSyncer();  // stops

  // Starts the task, which arms the initial delay; ctx only names the parent in the "init"
  // record. Never fails.
  base::Error Start(const base::Context& ctx);
  // Ends the task (dropping a delivery in progress) and joins it.
  void Stop();

  void InitNode(const std::string& nodeId);
  void RelocateCount(const std::string& nodeId, int64_t count);
  void RelocateDone(const std::string& nodeId);
  void AddRequest(const std::string& nodeId, const std::string& clientId);
  void DeleteRequest(const std::string& nodeId);

  base::Chan<AgentSyncEvent> Result() const { return eventch_; }

  // Returns once every command given before it took effect (and its deliveries were taken).
  bool SyncForTest(const base::Context& ctx) const { return task_.SyncForTest(ctx); }

 private:
  void run();
  void handle(const agentProcCommand& c);
  void complete(const std::string& nodeId, NodeAgentState& st);
  void request(const std::string& nodeId, const std::string& clientId);
  void permit(const std::string& nodeId, const std::string& clientId);
  void deliver(const std::string& nodeId, const std::string& clientId);

  const base::Duration initial_;
  base::Clock& clock_;
  const logging::Entry log_;
  const base::Chan<AgentSyncEvent> eventch_;

  // Owned by the task.
  std::map<std::string, NodeAgentState> agents_;
  std::unique_ptr<base::Timer> timer_;                     // armed exactly while requests are held
  std::vector<std::pair<std::string, std::string>> held_;  // (node id, client id), in order

  internal::commandTask<agentProcCommand> task_;
};

// A gate whose initial delay runs on the system clock.
std::unique_ptr<AgentSyncer> NewAgentSyncer(base::Duration initial);
std::unique_ptr<AgentSyncer> NewAgentSyncerWithClock(base::Duration initial, base::Clock& clock);

}  // namespace korvel::monitor
