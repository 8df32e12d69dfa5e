// The resource requests of the node agent:
//  - relocate: takes resources over (the "relocate" scripts, BROKEN=1 for a resource with a
//    broken mark, else BROKEN=0) and answers "relocation_reply";
//  - unregister: releases resources that move to another node (the "unregister" scripts
//    with SRC_NODE, DST_NODE and EVENT=RES_RELOC) and answers "unregister_reply".
// Every resource's script runs in the agent's worker pool; a failed script marks only its
// resource, the reply is still sent. Do returns the reply as a `response` outcome, the
// request context's error when it ended first, or the error of loading the cluster state or
// of building the reply.
// Each request is used by one task; Do runs one feeder task of its own and joins it.
#pragma once

#include <memory>

#include "pkg/base/context.h"
#include "pkg/keyvalue/interface.h"
#include "pkg/korvel/monitor/request.h"
#include "pkg/korvel/monitor/worker_pool.h"
#include "pkg/korvel/proto/inbox_message.h"
#include "pkg/logging/logger.h"

namespace korvel::monitor {

class relocate : public request {
 public:
  relocate(const base::Context& ctx, logging::Entry log,
           std::shared_ptr<keyvalue::Interface> client, actionWorkerPool& wp,
           proto::RelocateRequest req)
      : ctx_(ctx),
        log_(std::move(log)),
        client_(std::move(client)),
        wp_(wp),
        req_(std::move(req)) {}
  base::Error Do() override;

 private:
  const base::Context ctx_;  // the request context
  const logging::Entry log_;
  const std::shared_ptr<keyvalue::Interface> client_;
  actionWorkerPool& wp_;
  const proto::RelocateRequest req_;
};

class unregister : public request {
 public:
  unregister(const base::Context& ctx, logging::Entry log,
             std::shared_ptr<keyvalue::Interface> client, actionWorkerPool& wp,
             proto::UnregisterRequest req)
      : ctx_(ctx),
        log_(std::move(log)),
        client_(std::move(client)),
        wp_(wp),
        req_(std::move(req)) {}
  base::Error Do() override;

 private:
  const base::Context ctx_;  // the request context
  const logging::Entry log_;
  const std::shared_ptr<keyvalue::Interface> client_;
  actionWorkerPool& wp_;
  const proto::UnregisterRequest req_;
};

}  // namespace korvel::monitor
