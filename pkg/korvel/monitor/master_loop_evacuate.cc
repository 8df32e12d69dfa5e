// MasterLoop's crash handling and evacuation: the per-crash tasks that cut a crashed node
// off and announce its crash, and the evacuation the main task runs for each node they
// hand over on schedule.
#include <fmt/format.h>

#include "pkg/base/select.h"
#include "pkg/keyvalue/client/put_multiple.h"
#include "pkg/korvel/monitor/master_messages.h"
#include "pkg/korvel/monitor/worker_pool.h"

namespace korvel::monitor {
namespace {

// Stands in place of a source node id for resources from the Broken list. unregisterResources
// turns it into the event RES_BROKEN, and it is the source key of their entries in Transition.
constexpr std::string_view kBrokenSource = "broken";

// One unregister job: a resource of the decision and where it goes.
struct input {
  std::string resourceId;
  // Points into the decision's Relocation maps, so these must not change until the tasks are
  // joined.
  const globalstate::Resource* resource;  // the decision's copy
  std::string srcNodeId;
  std::string targetNodeId;
};

// Results arrive in the order in which the scripts finish, so each one carries its job.
struct output {
  input job;
  base::Error err;  // the script run's error; none on success
};

}  // namespace

// Of pending, it matters here whether it is empty: a non-empty one marks a resumed crash, for
// which gate_ is given the node before the handling starts.
void MasterLoop::startCrashTask(std::string nodeId, std::string clientId,
                                std::string_view pending) {
  // Counted before the task starts, so that its Done cannot come ahead of the Add.
  wg_.Add(1);
  crashTasks_.emplace_back([this, nodeId = std::move(nodeId), clientId = std::move(clientId),
                            resumed = !pending.empty()] {
    if (resumed) {
      log_.WithFields({{"node_id", nodeId}, {"client_id", clientId}})
          .Warn("process pending crashed node");
      gate_->InitNode(nodeId);
    }
    handleNodeCrash(nodeId, clientId);
    wg_.Done();
  });
}

// Runs the steps in order and stops at the first error, which is sent on and keeps the node from
// being handed over for evacuation. Revoke comes first: the crashed client has to be cut off
// before its resources go to another node.
void MasterLoop::handleNodeCrash(const std::string& nodeId, const std::string& clientId) {
  using namespace scripting;
  const std::string cluster = client_->Config().ClusterId();
  base::Error err = scripts_.RunAll(
      ctx_, "revoke",
      {WithEnvironment({"CLUSTER_NAME=" + cluster, "CLIENT_ID=" + clientId}), WithExecuteAll()});
  if (!err) {
    err = scripts_.RunAll(
        ctx_, "notify",
        {WithEnvironment({"EVENT=NODE_CRASHED", "SRC_NODE_ID=" + nodeId}), WithExecuteAll()});
  }
  if (!err) err = notifyBroadcast(nodeId, "node_crash", {"CLIENT_ID=" + clientId});
  if (!err) {
    // An installation may do without this script, but if it exists its failure stops the
    // evacuation.
    err = scripts_.RunAll(ctx_, "node_crash",
                          {WithEnvironment({"SRC_NODE_ID=" + nodeId}), WithIgnoreMissingScript(),
                           WithExecuteAll()});
  }
  if (err) {
    sendError(err);
    return;
  }
  schedule_.Send(ctx_, nodeId);
}

// Decides where the node's resources go, updates the state, and passes the relocation requests and
// the state to one PutMultiple. The state is serialized after the update on either path, so that
// the stored record contains it.
base::Error MasterLoop::relocateNode(const std::string& nodeId) {
  const logging::Entry log = log_.WithField("node_id", nodeId);
  InboxItems items;
  // Resources on their way to the node count too, so a node with an empty list of its own may
  // still need evacuation.
  if (!s_.NodeContainsResources(nodeId)) {
    log.Info("node doesn't have any resources, stop evacuation");
    s_.ModifyNode(nodeId, [](globalstate::Node& n) {
      n.Status = std::string(proto::kNodeStatusOk);
      n.PendingClientId.clear();
    });
    gate_->RelocateCount(nodeId, 0);
  } else {
    log.Info("running resources scheduler");
    auto scheduled = s_.ScheduleResourcesFromNode(ctx_, scripts_, nodeId, getOnlineNodes());
    if (!scheduled) return scheduled.error();
    scheduler::Decision d = scheduled->value_or(scheduler::Decision{});
    // Must come before the count and the state change, because a failed script moves its resource
    // from Relocation to Broken. With five placed and one failure, gate_ is told four.
    if (base::Error err = unregisterResources(nodeId, d)) return err;
    setRelocateCount(nodeId, d);
    s_.ApplyScheduleDecision(nodeId, d);
    auto requests = prepareRelocateRequests(nodeId, d);
    if (!requests) return requests.error();
    // Logged, but no reason to return: the changed state still has to be written.
    if (requests->empty()) {
      log.Info(
          "no resources are left to be relocated from node after scheduling, stopping "
          "evacuation");
    }
    items = std::move(*requests);
  }
  log_.Debug("persist cluster state");
  auto state = s_.Serialize();
  if (!state) return state.error();
  items.push_back(std::move(*state));
  return keyvalue::client::PutMultiple(ctx_, *client_, items);
}

void MasterLoop::setRelocateCount(const std::string& nodeId, const scheduler::Decision& d) {
  int64_t n = 0;
  for (const auto& [target, resources] : d.Relocation) n += static_cast<int64_t>(resources.size());
  gate_->RelocateCount(nodeId, n);
}

// Feeds the jobs to a pool of workers through one channel and gathers the results from another. A
// failed script is not returned as an error; its resource moves from d.Relocation to d.Broken. If
// ctx_ ends first, its error is returned and d is unchanged.
base::Error MasterLoop::unregisterResources(std::string_view source, scheduler::Decision& d) {
  const std::string src(source);
  const std::string event = source == kBrokenSource ? "RES_BROKEN" : "NODE_CRASHED";
  size_t n = 0;
  for (const auto& [target, resources] : d.Relocation) n += resources.size();
  if (n == 0) {
    log_.WithField("node_id", src).Debug("there are no resources to unregister");
    return nullptr;
  }
  const size_t workers = availableProcessors();
  log_.WithFields({{"node_id", src},
                   {"num_workers", static_cast<uint64_t>(workers)},
                   {"num_resources", static_cast<uint64_t>(n)}})
      .Debug("begin unregister resources in parallel");

  // A child context lets this call stop its own tasks without ending ctx_.
  auto [ctx, cancel] = base::WithCancel(ctx_);
  const base::Chan<input> jobs{0};
  const base::Chan<output> outputs{0};
  std::vector<output> failed;
  base::Error cancelled;
  {
    std::vector<std::jthread> tasks;
    // Declared after the tasks: runs first on every way out, so each of them sees its
    // context end before it is joined.
    struct canceller {
      base::CancelFunc& f;
      ~canceller() { f(); }
    } stop{cancel};
    tasks.emplace_back([&, ctx = ctx] {
      for (const auto& [target, resources] : d.Relocation) {
        for (const auto& [name, r] : resources) {
          if (!jobs.Send(ctx, input{name, &r, src, target})) return;
        }
      }
    });
    for (size_t i = 0; i < workers; ++i) {
      tasks.emplace_back([&, ctx = ctx] {
        for (;;) {
          // Nothing closes jobs after the last one, so an idle worker waits here until stop
          // cancels the context.
          std::optional<input> job = jobs.Recv(ctx);
          if (!job) return;
          base::Error err = scripts_.RunAll(
              ctx, "unregister",
              {scripting::WithEnvironment({"RESOURCE=" + job->resourceId, "SRC_NODE=" + job->srcNodeId,
                                           "DST_NODE=" + job->targetNodeId,
                                           "RESOURCE_PATH=" + job->resource->Path,
                                           "EVENT=" + event})});
          if (!outputs.Send(ctx, output{std::move(*job), std::move(err)})) return;
        }
      });
    }
    // Each job yields one output, so n receives collect them all, in whatever order they come.
    for (size_t received = 0; received < n; ++received) {
      std::optional<output> o = outputs.Recv(ctx_);
      if (!o) {
        cancelled = ctx_.Err();
        break;
      }
      if (o->err) failed.push_back(std::move(*o));
    }
    if (!cancelled) log_.WithField("node_id", src).Debug("end unregister resources");
  }
  if (cancelled) {
    log_.WithField("node_id", src).Debug("resources unregistration cancelled");
    return cancelled;
  }

  static const logging::JSONFormatter formatter;
  constexpr std::string_view kMovedToBroken =
      "resource moved to broken because master failed to unregister it";
  // The tasks are joined by now, so erasing an entry cannot take a resource away from a running
  // job.
  for (output& o : failed) {
    // Both lookups succeed, since the ids were read from d and each pair was sent once.
    auto target = d.Relocation.find(o.job.targetNodeId);
    auto it = target->second.find(o.job.resourceId);
    globalstate::Resource r = std::move(it->second);
    target->second.erase(it);
    // Leaves no target with an empty map for the callers that walk the targets.
    if (target->second.empty()) d.Relocation.erase(target);
    const logging::Entry record = log_.WithFields(
        {{"error", logging::Value(o.err)}, {"resource_id", o.job.resourceId}, {"node_id", src}});
    record.Warn(kMovedToBroken);
    // The mark holds the warning rendered as JSON, so the script's error stays with the resource.
    r.SetBroken(record.Render(formatter, logging::Level::Warning, kMovedToBroken), clock_);
    d.Broken[o.job.resourceId] = std::move(r);
  }
  return nullptr;
}

// Announces a requested move, first to the notify script and then by broadcast, which is skipped
// if the script fails. It changes no state.
void MasterLoop::handleResourceRelocation(const proto::ResourceRelocate& q,
                                          const std::string& clientId) {
  using namespace scripting;
  base::Error err = scripts_.RunAll(
      ctx_, "notify",
      {WithEnvironment({"EVENT=RES_RELOC", "SRC_NODE_ID=" + q.NodeId, "RESOURCE=" + q.Name}),
       WithExecuteAll()});
  if (!err) {
    err = notifyBroadcast(q.NodeId, "res_relocation",
                          {"RESOURCE=" + q.Name, "CLIENT_ID=" + clientId});
  }
  if (err) sendError(err);
}

namespace {

// Adds the decision's resources for each target under Transition[target][source]; those
// already in transition from the source to the target stay.
void AddToTransition(master::Cluster& c, std::string_view source, const scheduler::Decision& d) {
  for (const auto& [target, resources] : d.Relocation) {
    globalstate::ResourceMap& moving = c.Transition[target][std::string(source)];
    for (const auto& [name, r] : resources) moving.emplace(name, r.Clone());
  }
}

}  // namespace

// Plans the move of one resource off a node that still has it. Unlike relocateNode it runs no
// unregister scripts: it returns unregister requests, and writing them is left to the caller.
base::Result<InboxItems> MasterLoop::relocateResource(const proto::ResourceRelocate& q) {
  const logging::Entry log = log_.WithFields({{"node_id", q.NodeId}, {"resource_id", q.Name}});
  if (!s_.NodeContainsResource(q.NodeId, q.Name)) {
    log.Info("node doesn't have the specified resource, stop relocation");
    return InboxItems{};
  }
  log.Info("running resource scheduler");
  auto scheduled = s_.ScheduleSingleResource(ctx_, scripts_, q.NodeId, q.Name, getOnlineNodes());
  if (!scheduled) return base::Unexpected(scheduled.error());
  // State's lock is free between the check above and the scheduling, so the resource may have gone
  // in the meantime.
  if (!*scheduled) return InboxItems{};
  const scheduler::Decision& d = **scheduled;
  // The resource stays on the source's list until the relocation reply takes it off.
  s_.Modify([&](master::Cluster& c) {
    AddToTransition(c, q.NodeId, d);
    for (const auto& [name, r] : d.Broken) {
      // Both steps are in one Modify, so no reader finds the resource in both lists or in neither.
      c.Broken[name] = r.Clone();
      c.ModifyResources(q.NodeId).Delete(name);
    }
  });
  return prepareUnregisterRequests(q.NodeId, d);
}

// Plans new places for one broken resource, or for all of them when q.Name is empty. If b3 is
// placed on node a and b1 is refused, b3 moves from Broken to Transition["a"]["broken"], and b1
// stays with its new mark, or is dropped when DeleteOnFailure is set.
base::Result<InboxItems> MasterLoop::relocateBroken(const proto::CleanupBroken& q) {
  bool any = false;
  s_.Read([&](const globalstate::Cluster& c) {
    any = q.Name.empty() ? !c.Broken.empty() : c.Broken.contains(q.Name);
  });
  if (!any) {
    log_.Info("there are no broken resources");
    return InboxItems{};
  }
  log_.Info("running scheduler for broken resources");
  auto scheduled = s_.ScheduleBrokenResources(ctx_, q.Name, scripts_, getOnlineNodes());
  if (!scheduled) return base::Unexpected(scheduled.error());
  scheduler::Decision d = scheduled->value_or(scheduler::Decision{});
  if (base::Error err = unregisterResources(kBrokenSource, d)) return base::Unexpected(err);
  s_.Modify([&](master::Cluster& c) {
    for (auto& [target, resources] : d.Relocation) {
      for (auto& [name, r] : resources) {
        if (q.DeleteOnFailure) {
          // An existing mark is kept; a missing one is created to carry the flag.
          if (!r.Broken) r.Broken.emplace();
          r.Broken->DeleteOnRelocationFailure = true;
        }
        c.Broken.erase(name);
      }
    }
    // Comes after the loop because it clones the resources, and the clones need the flag.
    AddToTransition(c, kBrokenSource, d);
    if (q.DeleteOnFailure) {
      if (!d.Broken.empty()) {
        logging::Value::Strings names;
        for (const auto& [name, r] : d.Broken) names.push_back(name);
        log_.WithField("resource_ids", names).Warn("cleanup broken resources after scripts failure");
      }
      if (q.Name.empty()) {
        // Empties the whole list, so entries that the decision does not name go as well.
        c.Broken = {};
      } else {
        for (const auto& [name, r] : d.Broken) c.Broken.erase(name);
      }
    } else {
      for (const auto& [name, r] : d.Broken) c.Broken[name] = r.Clone();
    }
  });
  return prepareRelocateRequests(kBrokenSource, d);
}

}  // namespace korvel::monitor
