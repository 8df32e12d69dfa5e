// Outbox messages: the requests and replies a node's agent, idle loop, resource report or the
// administrator's tool write into the node's outbox for the cluster master. The payload
// travels in the member of Data named after the message type. The request rules live with
// the outbox request checks, not here.
// Plain values; thread-compatible.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/korvel/proto/annotations.h"
#include "pkg/korvel/proto/capabilities.h"
#include "pkg/korvel/proto/enums.h"
#include "pkg/korvel/proto/resource.h"

namespace korvel::localconf {
class LocalConfigLoader;
}  // namespace korvel::localconf

namespace korvel::proto {

using OutboxMsgType = std::string;
inline constexpr std::string_view kRelocationReply = "relocation_reply";
inline constexpr std::string_view kUnregisterReply = "unregister_reply";
inline constexpr std::string_view kResourceList = "resource_list";
inline constexpr std::string_view kResourceModify = "resource_modify";
inline constexpr std::string_view kResourceRelocate = "resource_relocate";
inline constexpr std::string_view kNodeSetAnnotations = "node_set_annotations";
inline constexpr std::string_view kNodeJoin = "node_join";
inline constexpr std::string_view kNodeLeave = "node_leave";
inline constexpr std::string_view kNodeSuspend = "node_suspend";
inline constexpr std::string_view kNodeResume = "node_resume";
inline constexpr std::string_view kCleanupBroken = "cleanup_broken";
inline constexpr std::string_view kAgentInitRequest = "agent_init_request";

struct RelocationResult {
  RelocationStatus Status;
  std::string Msg;  // error text of a failed relocation
  bool operator==(const RelocationResult&) const = default;
};

// Per-resource results of a relocate_request.
struct RelocationReply {
  std::string SourceNodeId;
  std::map<std::string, RelocationResult> Results;
  bool operator==(const RelocationReply&) const = default;
};

struct UnregisterResult {
  UnregisterStatus Status;
  std::string Msg;
  std::optional<ClusterResource> Resource;  // on success, the resource record of the request
  bool operator==(const UnregisterResult&) const = default;
};

// Per-resource results of an unregister_request.
struct UnregisterReply {
  std::string TargetNodeId;
  std::map<std::string, UnregisterResult> Results;
  bool operator==(const UnregisterReply&) const = default;
};

// The complete resource list of the sending node.
struct ResourceList {
  ClusterResources Resources;
  uint64_t VersionGuard = 0;  // the node's resource-list version when the list was made
  bool operator==(const ResourceList&) const = default;
};

// Add, change, move, delete or rename one resource.
struct ResourceModify {
  std::string Name;
  std::optional<ClusterResource> Resource;
  ResourceOperation Operation;
  std::string Source;  // node id
  std::string Target;  // node id, or the new name
  bool operator==(const ResourceModify&) const = default;
};

// Move one resource away from NodeId.
struct ResourceRelocate {
  std::string Name;
  std::string NodeId;
  bool operator==(const ResourceRelocate&) const = default;
};

struct NodeSetAnnotations {
  proto::Annotations Annotations;  // the new values
  proto::Annotations Guard;        // values that must still hold
  std::string NodeId;
  bool operator==(const NodeSetAnnotations&) const = default;
};

// Register the sending node.
struct NodeJoin {
  ClusterResources Resources;
  proto::Annotations Annotations;
  std::string NodeAddress;
  bool operator==(const NodeJoin&) const = default;
};

struct NodeLeave {
  std::string NodeId;
  bool operator==(const NodeLeave&) const = default;
};

struct NodeSuspend {
  std::string NodeId;
  std::vector<SuspendToken> Tokens;
  bool operator==(const NodeSuspend&) const = default;
};

struct NodeResume {
  std::string NodeId;
  std::vector<std::string> Tokens;  // token ids
  bool operator==(const NodeResume&) const = default;
};

// Clean up one broken resource (or all when Name is empty).
struct CleanupBroken {
  std::string Name;
  bool WithoutRelocation = false;  // delete instead of relocating
  bool DeleteOnFailure = false;    // delete those whose relocation fails
  bool operator==(const CleanupBroken&) const = default;
};

// A started agent announces its storage client id.
struct AgentInitRequest {
  std::string ClientId;
  bool operator==(const AgentInitRequest&) const = default;
};

// One member per message type; a well-formed message sets exactly its type's member.
struct OutboxData {
  std::optional<proto::RelocationReply> RelocationReply;
  std::optional<proto::UnregisterReply> UnregisterReply;
  std::optional<proto::ResourceList> ResourceList;
  std::optional<proto::ResourceModify> ResourceModify;
  std::optional<proto::ResourceRelocate> ResourceRelocate;
  std::optional<proto::NodeSetAnnotations> NodeSetAnnotations;
  std::optional<proto::NodeJoin> NodeJoin;
  std::optional<proto::NodeLeave> NodeLeave;
  std::optional<proto::NodeSuspend> NodeSuspend;
  std::optional<proto::NodeResume> NodeResume;
  std::optional<proto::CleanupBroken> CleanupBroken;
  std::optional<proto::AgentInitRequest> AgentInitRequest;
  bool operator==(const OutboxData&) const = default;
};

struct OutboxMessage {
  proto::Capabilities Capabilities;
  OutboxMsgType Type;
  OutboxData Data;
  // Never stored: the tool attaches its local-configuration loader to the requests it sends
  // and reads it back when it handles their refusal; the daemon leaves it null.
  std::shared_ptr<localconf::LocalConfigLoader> Config;

  bool operator==(const OutboxMessage&) const = default;
};

// A decoded outbox message with the last component of its key and its sender, the node whose
// outbox holds it.
struct OutboxEvent {
  std::string Id;
  std::string NodeId;
  OutboxMessage Msg;
};

}  // namespace korvel::proto
