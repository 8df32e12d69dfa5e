// The two halves of the agent-initialization handshake:
//  - agentInitRequest: announces the agent's storage client id to the master with an
//    "agent_init_request" outbox message (returned as an InitRequest outcome, not written);
//  - agentInitReply: the master's answer; when it names this agent's client id the agent is
//    ready (the service manager is told, except on the in-memory backend). A reply with
//    another client id fails with "client id mismatch" and so is deleted without effect.
// Each request is used by one task at a time.
#pragma once

#include <memory>
#include <string>

#include "pkg/base/context.h"
#include "pkg/keyvalue/interface.h"
#include "pkg/korvel/monitor/request.h"
#include "pkg/logging/logger.h"

namespace korvel::monitor {

class agentInitRequest : public request {
 public:
  agentInitRequest(const base::Context& ctx, logging::Entry log,
                   std::shared_ptr<keyvalue::Interface> client, std::string clientId)
      : ctx_(ctx),
        log_(std::move(log)),
        client_(std::move(client)),
        clientId_(std::move(clientId)) {}
  base::Error Do() override;

 private:
  const base::Context ctx_;  // the start context: outlives a loop that ends early
  const logging::Entry log_;
  const std::shared_ptr<keyvalue::Interface> client_;
  const std::string clientId_;
};

class agentInitReply : public request {
 public:
  agentInitReply(logging::Entry log, std::shared_ptr<keyvalue::Interface> client,
                 std::string evClientId, std::string nodeClientId)
      : log_(std::move(log)),
        client_(std::move(client)),
        evClientId_(std::move(evClientId)),
        nodeClientId_(std::move(nodeClientId)) {}
  base::Error Do() override;

 private:
  const logging::Entry log_;
  const std::shared_ptr<keyvalue::Interface> client_;
  const std::string evClientId_;
  const std::string nodeClientId_;
};

}  // namespace korvel::monitor
