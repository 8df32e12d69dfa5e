/*
 * Creates inbox messages and decides whether one may be acted on. Validate settles capabilities
 * first, then the type, then the payload member which that type names, so a sender fills the
 * matching member of Data after creation.
 */
#include "pkg/korvel/proto/inbox_message.h"

#include "pkg/base/text.h"

namespace korvel::proto {

InboxMessage NewInboxMessage(proto::Capabilities caps, InboxMsgType type) {
  InboxMessage m;
  m.Capabilities = std::move(caps);
  m.Type = std::move(type);
  return m;
}

base::Error InboxMessage::Validate() const {
  if (!SupportedCapabilities().Include(Capabilities)) {
    return base::New("message has unsupported capabilities");
  }
  const InboxData& d = Data;
  bool ok;
  // ProblemReport alone does not make a reboot request valid; Execute has to be set, though it may
  // be empty.
  if (Type == kRebootRequest) {
    ok = d.RebootRequest && d.RebootRequest->Execute;
  } else if (Type == kExecuteRequest) {
    ok = d.ExecuteRequest.has_value();
  } else if (Type == kAgentInitReply) {
    ok = d.AgentInitReply && !d.AgentInitReply->ClientId.empty();
  } else if (Type == kRelocateRequest) {
    // An empty resource list passes here, unlike in an unregister request.
    ok = d.RelocateRequest.has_value();
  } else if (Type == kUnregisterRequest) {
    ok = d.UnregisterRequest && !d.UnregisterRequest->Resources.empty();
  } else if (Type == kProblemReportRequest) {
    ok = d.ProblemReportRequest.has_value();
  } else {
    return base::Errorf("unknown message type {}", base::Quote(Type));
  }
  if (!ok) return base::Errorf("malformed {} message", base::Quote(Type));
  return nullptr;
}

}  // namespace korvel::proto
