/*
 * Carries out relocate and unregister requests by running one action per resource in the worker
 * pool and packing the results into a single reply. Both build a task list, pass it to runActions,
 * record a result per resource, then load the cluster state to prepare the outbox item and return
 * it as a response. A failed action becomes an entry in the reply, whereas cancellation or a
 * failed state load ends the request without one.
 */
#include "pkg/korvel/monitor/resource_actions.h"

#include <optional>
#include <thread>
#include <vector>

#include "pkg/korvel/kvclient/cluster/state.h"
#include "pkg/korvel/monitor/outbox_item.h"
#include "pkg/korvel/monitor/request_outcome.h"

namespace korvel::monitor {
namespace {

// Feeds the tasks into the pool from a task of its own and collects one result per task;
// nothing when the request context ends first. The feeder is joined on every way out.
std::optional<std::vector<actionResult>> runActions(const base::Context& ctx, actionWorkerPool& wp,
                                                    std::vector<actionTask> tasks) {
  // Unbuffered, so a worker's send has to meet the receive loop below.
  base::Chan<actionResult> results(0);
  for (auto& t : tasks) t.Output = results;
  // Taken now because the move into the feeder empties tasks.
  const size_t want = tasks.size();
  // Feeding from the calling thread could stall: with more tasks than workers, the workers would
  // block on handing over results while this thread was still sending tasks.
  std::jthread feeder([&ctx, &wp, tasks = std::move(tasks)] {
    for (const auto& t : tasks) {
      // Gives up when the request context ends, the same event that ends the receive loop early,
      // so the join doesn't wait for tasks that can no longer be handed over.
      if (!wp.input().Send(ctx, t)) return;
    }
  });
  std::vector<actionResult> got;
  got.reserve(want);
  // Results come in order of completion, so callers match them by ResourceId. With no tasks the
  // loop is skipped and the list is empty.
  while (got.size() < want) {
    auto r = results.Recv(ctx);
    if (!r) return std::nullopt;
    got.push_back(std::move(*r));
  }
  return got;
}

}  // namespace

base::Error relocate::Do() {
  log_.WithField("request_contents", payloadText(req_)).Info("handle relocate request");
  std::vector<actionTask> tasks;
  for (const auto& [name, res] : req_.Resources) {
    // A resource marked as broken gets BROKEN=1, an unmarked one BROKEN=0.
    tasks.push_back(actionTask{
        name, res.Path, "relocate", {std::string("BROKEN=") + (res.Broken ? "1" : "0")}, {}});
  }
  auto results = runActions(ctx_, wp_, std::move(tasks));
  if (!results) {
    log_.Error("resource relocation cancelled");
    return ctx_.Err();
  }
  proto::RelocationReply reply{req_.SourceNodeId, {}};
  for (const auto& r : *results) {
    // One failed resource doesn't stop the rest: its error text goes into the reply beside the
    // other results.
    if (r.Error) {
      log_.WithError(r.Error)
          .WithField("resource_id", r.ResourceId)
          .Error("resource relocation failed");
      reply.Results[r.ResourceId] =
          proto::RelocationResult{std::string(proto::kRelocationFatalError), r.Error.Text()};
    } else {
      log_.WithField("resource_id", r.ResourceId).Info("successfully relocated resource");
      reply.Results[r.ResourceId] = proto::RelocationResult{std::string(proto::kRelocationOk), ""};
    }
  }
  // Loaded after the actions, so the reply is prepared from the state as it is then. If this
  // fails, no reply is returned although the actions have run.
  auto state = cluster::LoadState(ctx_, *client_);
  if (!state) return state.error();
  proto::OutboxMessage msg;
  msg.Type = std::string(proto::kRelocationReply);
  msg.Data.RelocationReply = std::move(reply);
  auto item = prepareAgentOutboxItem(*state, std::move(msg), client_->GetNodeId());
  if (!item) {
    log_.WithError(item.error()).Error("failed to prepare resource relocation reply");
    return item.error();
  }
  return newResponse(std::move(*item));
}

base::Error unregister::Do() {
  log_.WithField("request_contents", payloadText(req_)).Info("handle unregister request");
  // The tasks share one environment, with this node as the source and the request's target as the
  // destination.
  std::vector<std::string> env = {"SRC_NODE=" + client_->GetNodeId(),
                                  "DST_NODE=" + req_.TargetNodeId, "EVENT=RES_RELOC"};
  std::vector<actionTask> tasks;
  for (const auto& [name, res] : req_.Resources) {
    tasks.push_back(actionTask{name, res.Path, "unregister", env, {}});
  }
  auto results = runActions(ctx_, wp_, std::move(tasks));
  if (!results) {
    log_.Error("resource unregistration cancelled");
    return ctx_.Err();
  }
  proto::UnregisterReply reply{req_.TargetNodeId, {}};
  for (const auto& r : *results) {
    auto it = req_.Resources.find(r.ResourceId);
    // Guards the use of it->second below: an id that wasn't requested has no entry, and the whole
    // reply is given up.
    if (it == req_.Resources.end()) {
      log_.WithField("resource_id", r.ResourceId).Error("requested resource is not found");
      return base::New("invalid resouce in action response");
    }
    if (r.Error) {
      reply.Results[r.ResourceId] = proto::UnregisterResult{std::string(proto::kUnregisterFailed),
                                                            r.Error.Text(), std::nullopt};
    } else {
      // A success carries the resource as it stood in the request; a failure carries none.
      reply.Results[r.ResourceId] =
          proto::UnregisterResult{std::string(proto::kUnregisterOk), "", it->second};
    }
  }
  auto state = cluster::LoadState(ctx_, *client_);
  if (!state) return state.error();
  proto::OutboxMessage msg;
  msg.Type = std::string(proto::kUnregisterReply);
  msg.Data.UnregisterReply = std::move(reply);
  auto item = prepareAgentOutboxItem(*state, std::move(msg), client_->GetNodeId());
  if (!item) {
    log_.WithError(item.error()).Error("failed to prepare resource unregister reply");
    return item.error();
  }
  return newResponse(std::move(*item));
}

}  // namespace korvel::monitor
