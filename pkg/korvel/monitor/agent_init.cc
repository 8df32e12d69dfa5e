/*
 * Both Do methods hand their result back as a base::Error, and AgentLoop::runRequest decides from
 * its kind what gets written, deleted or reported. The request needs a loadable cluster state
 * first, and the reply only compares two ids.
 */
#include "pkg/korvel/monitor/agent_init.h"

#include "pkg/korvel/kvclient/cluster/state.h"
#include "pkg/korvel/monitor/notify_ready.h"
#include "pkg/korvel/monitor/outbox_item.h"
#include "pkg/korvel/monitor/request_outcome.h"

namespace korvel::monitor {

base::Error agentInitRequest::Do() {
  log_.WithField("client_id", clientId_).Info("agent initialization request");
  auto state = cluster::LoadState(ctx_, *client_);
  if (!state) return state.error();
  proto::OutboxMessage msg;
  msg.Type = std::string(proto::kAgentInitRequest);
  msg.Data.AgentInitRequest = proto::AgentInitRequest{clientId_};
  auto item = prepareAgentOutboxItem(*state, std::move(msg), client_->GetNodeId());
  if (!item) {
    log_.WithError(item.error()).Error("failed to prepare agent initialization request");
    return item.error();
  }
  // Success is also returned as an error value: runRequest recognises the InitRequest inside it
  // and writes its kv.
  return newInitRequest(std::move(*item));
}

base::Error agentInitReply::Do() {
  log_.WithField("client_id", evClientId_).Info("agent initialization reply");
  // This check comes before notifyReady so that a reply meant for another client id cannot mark
  // this agent as ready.
  if (evClientId_ != nodeClientId_) {
    log_.WithField("event_client_id", evClientId_)
        .WithField("node_client_id", nodeClientId_)
        .Error("client id mismatch");
    return base::New("client id mismatch");
  }
  if (!client_->Config().Fake) {
    if (base::Error err = notifyReady(log_)) return err;
  }
  log_.Info("agent initialized successfully");
  return nullptr;
}

}  // namespace korvel::monitor
