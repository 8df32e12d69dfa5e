#include "pkg/korvel/monitor/agent_loop.h"

#include <fmt/format.h>

#include <optional>

#include "pkg/base/select.h"
#include "pkg/keyvalue/client/put_multiple.h"
#include "pkg/korvel/kvclient/cluster/state.h"
#include "pkg/korvel/kvclient/mailbox/mailbox.h"
#include "pkg/korvel/monitor/adapter.h"
#include "pkg/korvel/monitor/agent_init.h"
#include "pkg/korvel/monitor/config_monitor.h"
#include "pkg/korvel/monitor/daemon_errors.h"
#include "pkg/korvel/monitor/event_notifier.h"
#include "pkg/korvel/monitor/notify_ready.h"
#include "pkg/korvel/monitor/notify_request.h"
#include "pkg/korvel/monitor/outbox_item.h"
#include "pkg/korvel/monitor/paths.h"
#include "pkg/korvel/monitor/problem_report.h"
#include "pkg/korvel/monitor/reboot.h"
#include "pkg/korvel/monitor/registry_decorator.h"
#include "pkg/korvel/monitor/request_outcome.h"
#include "pkg/korvel/monitor/resource_actions.h"
#include "pkg/korvel/monitor/store_follower.h"
#include "pkg/logging/component.h"

namespace korvel::monitor {

// The marker is held by address, as are the scripts and the config monitor below. The options are
// kept and applied again by each loop's Start, so these objects must outlive every loop built with
// them.
AgentLoopOp WithRuntimeBootTimestamp(runtimeBootTimestamp& rbt) {
  return [&rbt](AgentLoopOps& o) { o.rbt = &rbt; };
}
AgentLoopOp WithScripts(scripting::Interface& scripts) {
  return [&scripts](AgentLoopOps& o) { o.scripts = &scripts; };
}
AgentLoopOp WithConfigMonitor(globalconf::Monitor& mon) {
  return [&mon](AgentLoopOps& o) { o.configMon = &mon; };
}
// The shared pointer is copied into the option, so each restarted loop works on the same store
// instead of opening a new one.
AgentLoopOp WithProblemReportStore(std::shared_ptr<problemreport::LocalStore> store) {
  return [store](AgentLoopOps& o) { o.prStore = store; };
}
AgentLoopOp WithProblemReportStorePath(std::string path) {
  return [path](AgentLoopOps& o) { o.prStorePath = path; };
}
AgentLoopOp WithCoredumpStore(std::shared_ptr<problemreport::LocalStore> store) {
  return [store](AgentLoopOps& o) { o.crStore = store; };
}
AgentLoopOp WithCoredumpStorePath(std::string path) {
  return [path](AgentLoopOps& o) { o.crStorePath = path; };
}
AgentLoopOp WithMountTableForTest(storage::MountTable table) {
  return [table](AgentLoopOps& o) { o.mountTable = table; };
}

namespace {

// A function-local static gives the process a single marker, so loops built one after another
// without the option all see the same one.
runtimeBootTimestamp& defaultBootMarker() {
  static rbt marker;
  return marker;
}

// Doubled braces are fmt's escape for literal ones: Id 7 with Generation 3 prints as {Id:7
// Generation:3 Msg:...}.
std::string eventText(const proto::InboxEvent& ev) {
  return fmt::format("{{Id:{} Generation:{} Msg:{}}}", ev.Id, ev.Generation, payloadText(ev.Msg));
}

// These two errors mean that a context ended, which is part of an ordinary stop or reboot. report
// uses this to keep them off the error channel.
bool isContextEnd(const base::Error& err) {
  return err == base::Canceled || err == base::DeadlineExceeded;
}

}  // namespace

AgentLoop::AgentLoop(std::shared_ptr<keyvalue::Interface> client, std::vector<AgentLoopOp> options)
    : client_(std::move(client)),
      options_(std::move(options)),
      baseLog_(logging::NewComponent("agent_loop", this)),
      errorch_(1),
      log_(baseLog_) {}

// Tasks capture this, so they have to be joined before the members go away. cancel_ is empty if
// Start never ran.
AgentLoop::~AgentLoop() {
  if (cancel_) cancel_();
  joinTasks();
}

// The options are copied into each loop, so the builder can make any number of loops with the same
// setup.
std::unique_ptr<loop::Loop> AgentLoopBuilder::Build() {
  return std::make_unique<AgentLoop>(Client, options_);
}

// Does not touch wg_ itself: callers add to it before calling, so that Wait cannot return between
// the launch and the thread's first step.
void AgentLoop::spawn(std::function<void()> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard<std::mutex> l(tasksMu_);
  // Finished tasks are joined here so that a long-running loop keeps no dead threads.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    // done is set as the thread's last step, so this join is short even though tasksMu_ is held. A
    // task that calls spawn still has its own flag unset and therefore never joins itself.
    if (it->done->load()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  tasks_.push_back(task{std::jthread([fn = std::move(fn), done] {
                          fn();
                          done->store(true);
                        }),
                        done});
}

// The list is swapped out under the lock and joined without it, because a task still running may
// need tasksMu_ in spawn. Threads added after the swap are not covered by this call.
void AgentLoop::joinTasks() {
  std::list<task> all;
  {
    std::lock_guard<std::mutex> l(tasksMu_);
    all.swap(tasks_);
  }
  for (auto& t : all) {
    if (t.thread.joinable()) t.thread.join();
  }
}

// Needs ctx_ to be set, since the stores and followers are made with it. It must also precede
// setClientId, which reads ops_.mountTable.
void AgentLoop::applyOptions() {
  AgentLoopOps o;
  // Options run in the order given, so when two set the same field the later one wins.
  for (const auto& op : options_) op(o);
  if (o.prStore && !o.prStorePath.empty()) {
    log_.Panic("ProblemReport: store and path options are mutually exclusive");
  }
  if (o.crStore && !o.crStorePath.empty()) {
    log_.Panic("CoredumpReport: store and path options are mutually exclusive");
  }
  if (!o.rbt) o.rbt = &defaultBootMarker();
  if (!o.scripts) o.scripts = &scripting::Default();
  if (!o.configMon) o.configMon = &GlobalConfigMonitor();
  ops_ = o;
  globalconf::Monitor& mon = *ops_.configMon;

  // Subscribing before reading leaves no window in which a change is missed.
  auto limitOf = [&mon]() -> std::optional<int64_t> {
    // An unset limit yields no value, and SetQuota is then not called, which differs from setting
    // a quota of zero.
    globalconf::Value v = mon.Value(globalconf::PROBLEM_REPORT_LOCAL_STORE_SIZE_LIMIT);
    if (v.IsEmpty()) return std::nullopt;
    return quotaBytes(v.Uint());
  };

  // A store passed in is used as it is: no quota is set on it, and no registry or follower is
  // attached.
  if (ops_.prStore) {
    prStore_ = ops_.prStore;
  } else {
    auto decorator =
        newRegistryDecorator(client_->GetNodeId(), newEventNotifier(*ops_.scripts, client_));
    auto sub = mon.Subscribe(
        {globalconf::PROBLEM_REPORT_SERVER_URL, globalconf::PROBLEM_REPORT_LOCAL_STORE_SIZE_LIMIT});
    globalconf::Value url = mon.Value(globalconf::PROBLEM_REPORT_SERVER_URL);
    if (!url.IsEmpty() && !url.ToString().empty()) decorator->setURL(url.ToString());
    std::string path =
        ops_.prStorePath.empty() ? std::string(kProblemReportStorePath) : ops_.prStorePath;
    prStore_ = problemreport::NewLocalStore(
        path, {problemreport::WithRegistry(decorator), problemreport::WithContext(ctx_)});
    if (auto q = limitOf()) prStore_->SetQuota(*q);
    // Counted before the thread exists. The follower receives wg_ for its own bookkeeping, and
    // prWg_ to know about outstanding problem reports.
    wg_.Add(1);
    spawn([f = newPRStoreFollower(ctx_, mon, sub, prStore_, decorator, prWg_, wg_)]() mutable {
      f.run();
    });
  }

  if (ops_.crStore) {
    crStore_ = ops_.crStore;
  } else {
    // Only the size limit matters here, as this store has no registry and thus no server URL. Both
    // stores read the same key, so each gets the whole limit, not a share of it.
    auto sub = mon.Subscribe({globalconf::PROBLEM_REPORT_LOCAL_STORE_SIZE_LIMIT});
    std::string path =
        ops_.crStorePath.empty() ? std::string(kCoredumpStorePath) : ops_.crStorePath;
    crStore_ = problemreport::NewLocalStore(path, {problemreport::WithContext(ctx_)});
    if (auto q = limitOf()) crStore_->SetQuota(*q);
    wg_.Add(1);
    spawn([f = newCoredumpStoreFollower(ctx_, mon, sub, crStore_, prWg_, wg_)]() mutable {
      f.run();
    });
  }
}

base::Error AgentLoop::setClientId() {
  keyvalue::config::Backend cfg = client_->Config();
  // The in-memory backend has no mount to look up, so a fixed id stands in and the mount table is
  // not consulted.
  if (cfg.Fake) {
    clientId_ = "fake-id";
    return nullptr;
  }
  auto mp = storage::FindMountPoint(cfg.ClusterId(), ops_.mountTable);
  if (!mp) {
    log_.WithError(mp.error()).Error("cannot determine storage mountpoint");
    return mp.error();
  }
  auto id = storage::GetClientId(*mp);
  if (!id) {
    log_.WithError(id.error()).WithField("mount_point", *mp).Error("cannot determine client id");
    return id.error();
  }
  // Zero is refused even though the lookup succeeded, so it can never be announced to the master.
  if (*id == 0) {
    log_.WithField("client_id", uint64_t{0}).Error("invalid client id");
    return base::New("invalid client id");
  }
  // Kept as decimal text because agentInitReply compares strings: id 4213 becomes "4213" and
  // matches only a reply carrying exactly that text.
  clientId_ = std::to_string(*id);
  return nullptr;
}

base::Error AgentLoop::Start(const base::Context& startCtx) {
  logging::ComponentInitMsg(log_, startCtx);
  // cancel_ ends only this loop's context and what derives from it, and the caller's startCtx
  // stays alive.
  auto [lctx, lcancel] = base::WithCancel(startCtx);
  ctx_ = logging::NewChildContext(lctx, log_);
  cancel_ = lcancel;

  // Every way out with an error ends and joins whatever was started before it.
  auto fail = [this](base::Error err) {
    cancel_();
    // The pool and watcher are tested for null because a failure can come before they are created:
    // if Watch fails, there is no pool yet.
    if (actionWP_) actionWP_->stop();
    if (inboxWatcher_) stopWatcher();
    joinTasks();
    return err;
  };

  applyOptions();

  inboxWatcher_ = mailbox::NewInboxWatcher(ctx_, client_);
  // Watch returns the messages already present. They are passed to dispatcher separately from the
  // later ones, which arrive through Chan().
  auto initial = inboxWatcher_->Watch({mailbox::WithDeleteTrimmedMessages()});
  if (!initial) return fail(initial.error());

  // reqCtx is a child of ctx_: cancel_ ends it too, while reqCancel alone ends the ordinary
  // requests and leaves the stores and problem reports running.
  auto [reqCtx, reqCancel] = base::WithCancel(ctx_);
  actionWP_ = newActionWorkerPool(reqCtx, *ops_.scripts, log_);

  if (base::Error err = setClientId()) return fail(err);

  log_.Debug("start");
  // dispatcher holds this count until its last line, so wg_ cannot drop to zero while it may still
  // start request tasks.
  wg_.Add(1);
  spawn([this, reqCtx = reqCtx, reqCancel = reqCancel, initial = std::move(*initial),
         startCtx]() mutable { dispatcher(reqCtx, reqCancel, std::move(initial), startCtx); });
  return nullptr;
}

// Cancelling first makes dispatcher leave its loop, without which Wait would block. After Wait no
// counted task is left that could spawn another, so joinTasks sees the final list.
void AgentLoop::Stop() {
  log_.Debug("stop");
  if (cancel_) cancel_();
  wg_.Wait();
  joinTasks();
}

// Reached from a failed Start, from a reboot going ahead and from dispatcher's end, hence the once
// flag. watcherStopped_ is set before Close so that dispatcher, on seeing the channel end, can
// tell a wanted stop from a failure.
void AgentLoop::stopWatcher() {
  std::call_once(onceWatcher_, [this] {
    watcherStopped_.store(true);
    inboxWatcher_->Close();
  });
}

// Null errors and context ends are ignored. If the channel has no room, the wait happens after the
// lock is released. Otherwise a reboot would be stuck on reportMu_ and could not cancel reqCtx,
// which is what ends this wait.
void AgentLoop::report(const base::Context& reqCtx, const base::Error& err) {
  if (!err || isContextEnd(err)) return;
  {
    // A reboot cancels the request context under the same lock: once it has, nothing of
    // that context may take the error channel before the reboot request does.
    std::lock_guard<std::mutex> l(reportMu_);
    if (reqCtx.Err() || errorch_.TrySend(err)) return;
  }
  errorch_.Send(reqCtx, err);
}

// The count rises when the request is created, so it also covers the time before its task runs.
// For each request exactly one of the two callbacks must run, the first when it is executed and
// the second when it is dropped, or prWg_ loses its balance.
std::unique_ptr<request> AgentLoop::syncRequestWithPRStore(std::unique_ptr<request> req) {
  prWg_.Add(1);
  return std::make_unique<extraAdapter>(
      std::move(req),
      [this](request& r) {
        base::Error err = r.Do();
        prWg_.Done();
        return err;
      },
      [this] { prWg_.Done(); });
}

// Returns a request for every event, never null: messages that are invalid or not understood
// become adapters that only log, after which runRequest deletes them. The context passed on
// decides what a reboot interrupts: notify, relocate and unregister get reqCtx, while reboots and
// problem reports get ctx_.
std::unique_ptr<request> AgentLoop::makeRequest(const base::Context& reqCtx,
                                                base::CancelFunc reqCancel,
                                                const proto::InboxEvent& ev) {
  auto invalid = [this, &ev](const std::string& why) {
    // The event text is copied now because the request runs later in another thread, when ev may
    // be gone.
    return newErrorlessAdapter([log = log_, why, ev = eventText(ev)] {
      log.WithField("error", why)
          .WithField("event", ev)
          .Warn("failed to validate inbox message, delete it");
    });
  };
  // Has to come first: the branches below dereference the payload belonging to m.Type without a
  // null test of their own.
  if (base::Error err = ev.Msg.Validate()) return invalid(err.Text());

  const proto::InboxMessage& m = ev.Msg;
  auto makeReboot = [&](std::vector<std::string> env) {
    // The reboot runs on ctx_, so cancelling the requests through this callback does not cancel
    // the reboot itself. Taking reportMu_ lets a report in progress finish first.
    auto cancelRequests = [this, reqCancel] {
      std::lock_guard<std::mutex> l(reportMu_);
      reqCancel();
    };
    return std::make_unique<reboot>(
        ctx_, cancelRequests, [this] { stopWatcher(); }, std::move(env), ev.Generation, *ops_.rbt,
        log_, client_);
  };
  if (m.Type == proto::kRebootRequest) {
    const auto& payload = *m.Data.RebootRequest;
    auto rb =
        makeReboot(payload.Execute ? payload.Execute->Environment : std::vector<std::string>{});
    if (payload.ProblemReport) {
      auto pr = newProblemReport(ctx_, *ops_.scripts, prStore_, crStore_,
                                 client_->Config().ClusterId(), *payload.ProblemReport);
      // A bad problem report is only logged, so it does not hold up the reboot it came with.
      if (!pr) {
        log_.WithError(pr.error()).Warn("ignore invalid problem report request");
      } else {
        (*pr)->setCoredump(false);
        rb->WithProblemReport(syncRequestWithPRStore(std::move(*pr)));
      }
    }
    return rb;
  }
  if (m.Type == proto::kExecuteRequest) {
    const auto& payload = *m.Data.ExecuteRequest;
    log_.WithField("request_contents", payloadText(payload)).Info("handle execute request");
    if (payload.WellKnownName == "notify") {
      return std::make_unique<notify>(reqCtx, *ops_.scripts, payload.Environment);
    }
    // Gives the same request type as kRebootRequest, so dispatcher's test for reboots catches this
    // form as well.
    if (payload.WellKnownName == "reboot") return makeReboot(payload.Environment);
    return newErrorlessAdapter([log = log_, name = payload.WellKnownName] {
      log.WithField("script_name", name).Error("unknown script name");
    });
  }
  if (m.Type == proto::kAgentInitReply) {
    // clientId_ can be read without a lock because Start sets it before dispatcher is launched.
    return std::make_unique<agentInitReply>(log_, client_, m.Data.AgentInitReply->ClientId,
                                            clientId_);
  }
  if (m.Type == proto::kRelocateRequest) {
    const auto& payload = *m.Data.RelocateRequest;
    if (payload.SourceNodeId.empty() || payload.Resources.empty()) {
      return invalid("required fields are empty");
    }
    return std::make_unique<relocate>(reqCtx, log_, client_, *actionWP_, payload);
  }
  if (m.Type == proto::kUnregisterRequest) {
    const auto& payload = *m.Data.UnregisterRequest;
    if (payload.TargetNodeId.empty() || payload.Resources.empty()) {
      return invalid("required fields are empty");
    }
    return std::make_unique<unregister>(reqCtx, log_, client_, *actionWP_, payload);
  }
  if (m.Type == proto::kProblemReportRequest) {
    auto pr = newProblemReport(ctx_, *ops_.scripts, prStore_, crStore_,
                               client_->Config().ClusterId(), *m.Data.ProblemReportRequest);
    if (!pr) return invalid(pr.error().Text());
    (*pr)->setCoredump(true);
    return syncRequestWithPRStore(std::move(*pr));
  }
  return newErrorlessAdapter([log = log_, ev = eventText(ev)] {
    log.WithField("event", ev).Warn("unsupported inbox message, delete it");
  });
}

void AgentLoop::startRequestTask(const base::Context& reqCtx, std::string msgId,
                                 std::unique_ptr<request> req, base::Chan<base::Unit> noReboot) {
  wg_.Add(1);
  // std::function needs a copyable callable, so the unique_ptr is turned into a shared_ptr before
  // it is captured.
  spawn([this, reqCtx, msgId = std::move(msgId), req = std::shared_ptr<request>(std::move(req)),
         noReboot] {
    runRequest(reqCtx, msgId, *req, noReboot);
    wg_.Done();
  });
}

// The order of the tests matters: a reboot must return before noReboot is signalled, and an
// InitRequest must be recognised before the empty msgId is treated as a failure.
void AgentLoop::runRequest(const base::Context& reqCtx, const std::string& msgId, request& req,
                           base::Chan<base::Unit> noReboot) {
  base::Error outcome = req.Do();
  if (outcomeAs<RebootRequest>(outcome)) {
    // Sent with ctx_ because a reboot going ahead has already cancelled reqCtx.
    errorch_.Send(ctx_, outcome);  // the message stays for the next boot's agent
    return;
  }
  // Signalled before the store writes, so the waiting initial messages do not depend on how those
  // writes end. TrySend keeps this task from blocking.
  if (!noReboot.IsNull()) noReboot.TrySend(base::Unit{});
  if (auto* reply = outcomeAs<response>(outcome)) {
    // The reply and the trimmed message go into one PutMultiple call, so the request is marked as
    // handled along with its answer.
    std::vector<keyvalue::KeyValue> items = {
        reply->kv, mailbox::PrepareTrimmedInboxMessage(client_->GetNodeId(), msgId)};
    if (base::Error err = keyvalue::client::PutMultiple(reqCtx, *client_, items)) {
      log_.WithError(err).Error("failed to send reply message");
      report(reqCtx, err);
    }
    return;
  }
  if (auto* init = outcomeAs<InitRequest>(outcome)) {
    if (base::Error err = keyvalue::client::PutMultiple(reqCtx, *client_, {init->kv})) {
      log_.WithError(err).Error("failed to init request message");
      report(reqCtx, err);
    }
    return;
  }
  if (msgId.empty()) {
    // The initialization request has no message to delete: its failure goes to the guard
    // directly, which builds a fresh loop that repeats the handshake.
    report(reqCtx, outcome);
    return;
  }
  // All remaining outcomes end here, failures of Do included. Such a failure is not reported and
  // the message is deleted, so it is not tried again.
  if (base::Error err = mailbox::DeleteInboxMessage(reqCtx, *client_, msgId)) report(reqCtx, err);
}

// Readiness is signalled at once if this node is the leader or the leader lacks kCapObAir.
// Otherwise true only means that the announcement was started, and agentInitReply signals
// readiness when the answer arrives.
bool AgentLoop::handshake(const base::Context& reqCtx, const base::Context& startCtx) {
  auto status = client_->ClusterStatus(reqCtx);
  if (!status) {
    log_.WithError(status.error()).Error("failed to get cluster status");
    report(reqCtx, status.error());
    return false;
  }
  if (status->LeaderId.empty()) {
    log_.Error("invalid cluster leader id");
    report(reqCtx, base::New("invalid cluster leader id"));
    return false;
  }
  auto ready = [&] {
    if (base::Error err = notifyReady(log_)) {
      report(reqCtx, err);
      return false;
    }
    return true;
  };
  if (status->LeaderId == client_->GetNodeId()) return ready();
  auto state = cluster::LoadState(reqCtx, *client_);
  if (!state) {
    log_.WithError(state.error()).Error("failed to load cluster state");
    report(reqCtx, state.error());
    return false;
  }
  auto leader = state->Nodes.find(status->LeaderId);
  if (leader == state->Nodes.end()) {
    log_.WithField("leader_id", status->LeaderId).Error("failed to load leader node state");
    report(reqCtx, base::New("failed to load leader node state"));
    return false;
  }
  if (!leader->second.Annotations.GetCapabilities().Contain(proto::kCapObAir)) return ready();
  // The empty id tells runRequest that no inbox message belongs to this request. Do uses startCtx,
  // but the resulting write uses reqCtx.
  startRequestTask(reqCtx, "",
                   std::make_unique<agentInitRequest>(startCtx, log_, client_, clientId_));
  return true;
}

void AgentLoop::dispatcher(base::Context reqCtx, base::CancelFunc reqCancel,
                           std::vector<proto::InboxEvent> initial, base::Context startCtx) {
  // The initial messages up to the first reboot request; those after it wait until it has
  // ended without a reboot (a stale request stays in the inbox by design), then are walked
  // by the same rules.
  base::Chan<base::Unit> batchNoReboot(1);
  size_t next = 0;
  auto walkInitial = [&] {
    std::vector<batchItem> batch;
    bool reboots = false;
    while (next < initial.size() && !reboots) {
      const auto& ev = initial[next++];
      auto req = makeRequest(reqCtx, reqCancel, ev);
      reboots = dynamic_cast<reboot*>(req.get()) != nullptr;
      if (reboots) {
        for (auto& item : batch) item.req = newDrop(log_, std::move(item.req), item.eventId);
      }
      batch.push_back(batchItem{ev.Id, std::move(req)});
    }
    for (size_t i = 0; i < batch.size(); ++i) {
      bool last = reboots && i + 1 == batch.size();
      startRequestTask(reqCtx, batch[i].eventId, std::move(batch[i].req),
                       last ? batchNoReboot : base::Chan<base::Unit>());
    }
  };
  walkInitial();

  bool ok = client_->Config().Fake || handshake(reqCtx, startCtx);
  if (!ok && reqCtx.Err() && !ctx_.Err()) {
    // Cut short by a reboot going ahead (its cancel is the request context's only other
    // end): the reboot's coredump still runs on the loop context, so wait for the loop's
    // end instead of ending it under the coredump.
    base::Select().Done(ctx_, [] {}).Wait();
  }
  auto events = inboxWatcher_->Chan();
  while (ok) {
    bool stop = false;
    base::Select()
        .Done(ctx_, [&] { stop = true; })
        .Recv(batchNoReboot,
              [&](auto) {
                if (!ctx_.Err()) walkInitial();
              })
        .Recv(events,
              [&](std::optional<std::optional<proto::InboxEvent>> ev) {
                // Once the loop context ended the stores are closing: an event taken now
                // would start a request on them (its message stays for the next instance).
                // A stop closes the channel too, which is no failure.
                if (ctx_.Err()) {
                  stop = true;
                  return;
                }
                if (!ev || !*ev) {
                  if (watcherStopped_.load()) {
                    // Stopped by a reboot going ahead, not failed: wait for the loop's end.
                    events = {};
                    return;
                  }
                  report(reqCtx, base::New("inbox watcher failed"));
                  stop = true;
                  return;
                }
                const proto::InboxEvent& e = **ev;
                log_.WithField("msg_type", e.Msg.Type)
                    .WithField("msg_id", e.Id)
                    .Info("receive inbox message");
                log_.WithField("message", payloadText(e.Msg)).Debug("message contents");
                startRequestTask(reqCtx, e.Id, makeRequest(reqCtx, reqCancel, e));
              })
        .Wait();
    if (stop) break;
  }

  cancel_();
  actionWP_->stop();
  stopWatcher();
  log_.Debug("stop");
  wg_.Done();
}

}  // namespace korvel::monitor
