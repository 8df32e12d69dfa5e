// The text enumerations of the protocol. Each is stored as its plain text; a reader keeps a
// value it does not know, so the types are texts and the known values are constants.
#pragma once

#include <string>
#include <string_view>

namespace korvel::proto {

// The state of a registered node. An empty stored status reads as "ok".
using NodeStatus = std::string;
inline constexpr std::string_view kNodeStatusOk = "ok";
// The node crashed and its resources are moving to other nodes.
inline constexpr std::string_view kNodeStatusPending = "pending";
inline constexpr std::string_view kNodeStatusSuspended = "suspended";

// The lockout mark of the cluster state.
using LockoutType = std::string;
inline constexpr std::string_view kLockoutNone = "none";
inline constexpr std::string_view kLockoutSoft = "soft";
inline constexpr std::string_view kLockoutHard = "hard";

using RelocationStatus = std::string;
inline constexpr std::string_view kRelocationOk = "relocation_ok";
inline constexpr std::string_view kRelocationFatalError = "fatal_error";

using UnregisterStatus = std::string;
inline constexpr std::string_view kUnregisterOk = "unregister_ok";
inline constexpr std::string_view kUnregisterFailed = "unregister_failed";

using ResourceOperation = std::string;
inline constexpr std::string_view kResourceOperationAdd = "resource_operation_add";
inline constexpr std::string_view kResourceOperationSet = "resource_operation_set";
inline constexpr std::string_view kResourceOperationMove = "resource_operation_move";
inline constexpr std::string_view kResourceOperationDelete = "resource_operation_delete";
inline constexpr std::string_view kResourceOperationRename = "resource_operation_rename";

}  // namespace korvel::proto
