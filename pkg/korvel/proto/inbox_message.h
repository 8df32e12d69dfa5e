// Inbox messages: the orders the cluster master writes into one node's inbox for that node's
// agent. The payload travels in the member of Data named after the message type; the agent
// acts only on a message that passes Validate.
// Plain values; thread-compatible.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/korvel/proto/capabilities.h"
#include "pkg/korvel/proto/problem_report.h"
#include "pkg/korvel/proto/resource.h"

namespace korvel::proto {

using InboxMsgType = std::string;
inline constexpr std::string_view kRelocateRequest = "relocate_request";
inline constexpr std::string_view kExecuteRequest = "execute_request";
inline constexpr std::string_view kRebootRequest = "reboot_request";
inline constexpr std::string_view kProblemReportRequest = "problem_report_request";
inline constexpr std::string_view kUnregisterRequest = "unregister_request";
inline constexpr std::string_view kAgentInitReply = "agent_init_reply";

// The source of resources taken from the broken set.
inline constexpr std::string_view kBrokenSource = "broken";

// Take over the resources, which come from SourceNodeId (a node id or "broken").
struct RelocateRequest {
  std::string SourceNodeId;
  ClusterResources Resources;
  bool operator==(const RelocateRequest&) const = default;
};

// Run the hook scripts of a well-known name ("notify" or "reboot").
struct ExecuteRequest {
  std::string WellKnownName;
  std::vector<std::string> Environment;  // NAME=value entries
  bool operator==(const ExecuteRequest&) const = default;
};

struct RebootRequest {
  std::optional<ExecuteRequest> Execute;
  std::optional<ProblemReportRequest> ProblemReport;  // collected with the reboot
  bool operator==(const RebootRequest&) const = default;
};

// Release the resources, which move to TargetNodeId.
struct UnregisterRequest {
  std::string TargetNodeId;
  ClusterResources Resources;
  bool operator==(const UnregisterRequest&) const = default;
};

struct AgentInitReply {
  std::string ClientId;  // of the agent_init_request it answers
  bool operator==(const AgentInitReply&) const = default;
};

// One member per message type; a well-formed message sets exactly its type's member.
struct InboxData {
  std::optional<proto::RelocateRequest> RelocateRequest;
  std::optional<proto::ExecuteRequest> ExecuteRequest;
  std::optional<proto::RebootRequest> RebootRequest;
  std::optional<proto::ProblemReportRequest> ProblemReportRequest;
  std::optional<proto::UnregisterRequest> UnregisterRequest;
  std::optional<proto::AgentInitReply> AgentInitReply;
  bool operator==(const InboxData&) const = default;
};

struct InboxMessage {
  proto::Capabilities Capabilities;
  InboxMsgType Type;
  InboxData Data;

  // Calls f with the message and returns it: NewInboxMessage(caps, type).Fill(...).
  template <typename F>
  InboxMessage& Fill(F&& f) & {
    std::forward<F>(f)(*this);
    return *this;
  }
  template <typename F>
  InboxMessage Fill(F&& f) && {
    std::forward<F>(f)(*this);
    return std::move(*this);
  }

  // Null for a message the agent can act on; else "message has unsupported capabilities",
  // "malformed %q message" or "unknown message type %q". Never changes the message.
  base::Error Validate() const;

  bool operator==(const InboxMessage&) const = default;
};

// A message with the given capabilities and type and an empty payload.
InboxMessage NewInboxMessage(proto::Capabilities caps, InboxMsgType type);

// A decoded inbox message with the last component of its key and its item generation.
struct InboxEvent {
  std::string Id;
  uint64_t Generation = 0;
  InboxMessage Msg;
};

}  // namespace korvel::proto
