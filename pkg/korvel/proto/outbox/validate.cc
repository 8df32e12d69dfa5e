/*
 * Checks the shape of an outbox request by going from its capabilities to its type and then to the
 * one payload that belongs to the type. Resource changes go on to a helper of their own, since the
 * required members depend on the operation.
 */
#include "pkg/korvel/proto/outbox/validate.h"

#include <string_view>

#include "pkg/base/text.h"
#include "pkg/korvel/proto/capabilities.h"

namespace korvel::outbox {
namespace {

base::Error Malformed(std::string_view type) {
  return base::Errorf("malformed {} message", base::Quote(type));
}

// An unknown operation gets its own error text; a known one with missing members is reported as
// malformed under the message type, not the operation.
base::Error ValidateResourceModify(const proto::ResourceModify& m) {
  const std::string_view op = m.Operation;
  bool ok;
  if (op == proto::kResourceOperationAdd || op == proto::kResourceOperationSet) {
    // The presence test must come before the path is read, as Resource is optional.
    ok = !m.Name.empty() && m.Resource && !m.Resource->Path.empty();
  } else if (op == proto::kResourceOperationMove) {
    ok = !m.Name.empty() && !m.Source.empty() && !m.Target.empty();
  } else if (op == proto::kResourceOperationDelete) {
    ok = !m.Name.empty();
  } else if (op == proto::kResourceOperationRename) {
    // Target holds the new name here.
    ok = !m.Name.empty() && !m.Target.empty();
  } else {
    return base::Errorf("unknown resource operation type {}", base::Quote(op));
  }
  return ok ? nullptr : Malformed(proto::kResourceModify);
}

}  // namespace

base::Error Validate(const proto::OutboxMessage& msg) {
  // Runs before the type check, so {"basic", "xyz"} with the type "bogus" is refused for its
  // capabilities. An empty set passes.
  if (!proto::SupportedCapabilities().Include(msg.Capabilities)) {
    return base::New("message has unsupported capabilities");
  }
  const proto::OutboxData& d = msg.Data;
  const std::string_view t = msg.Type;
  bool ok;
  if (t == proto::kNodeJoin) {
    ok = d.NodeJoin && !d.NodeJoin->NodeAddress.empty();
  } else if (t == proto::kNodeLeave) {
    ok = d.NodeLeave && !d.NodeLeave->NodeId.empty();
  } else if (t == proto::kNodeResume) {
    ok = d.NodeResume && !d.NodeResume->NodeId.empty();
  } else if (t == proto::kNodeSuspend) {
    ok = d.NodeSuspend && !d.NodeSuspend->NodeId.empty();
  } else if (t == proto::kResourceList) {
    ok = d.ResourceList.has_value();
  } else if (t == proto::kCleanupBroken) {
    ok = d.CleanupBroken.has_value();
  } else if (t == proto::kResourceModify) {
    // The helper takes a reference to the payload, so absence must be ruled out first.
    if (!d.ResourceModify) return Malformed(t);
    return ValidateResourceModify(*d.ResourceModify);
  } else if (t == proto::kRelocationReply) {
    ok = d.RelocationReply && !d.RelocationReply->SourceNodeId.empty();
  } else if (t == proto::kUnregisterReply) {
    ok = d.UnregisterReply && !d.UnregisterReply->TargetNodeId.empty();
  } else if (t == proto::kResourceRelocate) {
    // An empty NodeId is let through; Require then refuses it as not registered.
    ok = d.ResourceRelocate && !d.ResourceRelocate->Name.empty();
  } else if (t == proto::kAgentInitRequest) {
    ok = d.AgentInitRequest.has_value();
  } else if (t == proto::kNodeSetAnnotations) {
    ok = d.NodeSetAnnotations && !d.NodeSetAnnotations->NodeId.empty();
  } else {
    return base::Errorf("unknown message type {}", base::Quote(t));
  }
  return ok ? nullptr : Malformed(t);
}

}  // namespace korvel::outbox
