/*
 * Follows the status of the local storage member and runs the master loop while that member leads.
 * Start brings up the storage monitor and the heartbeat watcher, then leaves the work to one
 * thread, where run waits on their channels and passes status changes to handleMemberEvent. From
 * then on that thread alone starts and stops these parts, which is why they are used without a
 * lock. Stop only cancels the context and joins; the teardown itself is in stop.
 */
#include "pkg/korvel/monitor/active_loop.h"

#include <optional>

#include "pkg/base/select.h"
#include "pkg/instrumentation/metrics.h"
#include "pkg/keyvalue/client/factory.h"
#include "pkg/korvel/monitor/daemon_errors.h"
#include "pkg/korvel/monitor/master_messages.h"
#include "pkg/logging/component.h"

namespace korvel::monitor {
namespace {

MasterLoopFactory masterFactory(ActiveLoopSeams& seams) {
  if (seams.NewMaster) return std::move(seams.NewMaster);
  // The lambda keeps a reference to the scripts but copies the clock and monitor seams, so the
  // scripts must outlive each master loop it makes.
  scripting::Interface& scripts = seams.Scripts ? *seams.Scripts : scripting::Default();
  return [&scripts, clock = seams.Clock, confMon = seams.ConfigMonitor](
             std::shared_ptr<keyvalue::Interface> client, std::shared_ptr<heartbeat::Watcher> hb) {
    return NewMasterLoop(std::move(client), std::move(hb), scripts,
                         MasterLoopSeams{.Clock = clock, .ConfigMonitor = confMon});
  };
}

}  // namespace

ActiveLoop::ActiveLoop(std::shared_ptr<keyvalue::Interface> client, ActiveLoopSeams seams)
    : log_(logging::NewComponent("active_loop", this)),
      client_(std::move(client)),
      builder_(std::make_shared<masterLoopBuilder>(masterFactory(seams))),
      newClient_(seams.NewClient ? std::move(seams.NewClient)
                                 : ClientFactory(keyvalue::client::NewFromConfig)),
      clock_(seams.Clock ? *seams.Clock : base::SystemClock()) {}

// Joins the thread before the members that run uses are destroyed.
ActiveLoop::~ActiveLoop() { Stop(); }

std::unique_ptr<ActiveLoop> NewActiveLoop(std::shared_ptr<keyvalue::Interface> client,
                                          ActiveLoopSeams seams) {
  return std::make_unique<ActiveLoop>(std::move(client), std::move(seams));
}

// Client and Seams are copied, so the builder can make further loops although each loop moves from
// what it is given.
std::unique_ptr<loop::Loop> ActiveLoopBuilder::Build() { return NewActiveLoop(Client, Seams); }

// The thread starts last, so that a failure before it can be undone here without a second user of
// the members. The guard is created now, because run listens to its error channel, but it is
// started only in startMasterLoop.
base::Error ActiveLoop::Start(const base::Context& ctx) {
  logging::ComponentInitMsg(log_, ctx);
  std::tie(ctx_, cancel_) = base::WithCancel(logging::NewChildContext(ctx, log_));
  masterLoop_ = loop::NewGuard(builder_, clock_);
  masterLoop_->FatalAsyncErrors({daemonFatalErrors});
  if (auto err = startLocalStorageMonitor()) {
    // Nothing else runs yet, so cancelling is enough; once the monitor is up, a failure needs the
    // whole of stop().
    cancel_();
    return err;
  }
  if (auto err = startHeartbeatWatcher()) {
    stop();
    return err;
  }
  log_.Debug("start");
  task_ = std::jthread([this] { run(); });
  return nullptr;
}

void ActiveLoop::Stop() {
  // cancel_ is empty if Start never ran. Cancelling wakes run, which calls stop() on its own
  // thread, so the join waits for the teardown.
  if (cancel_) cancel_();
  if (task_.joinable()) task_.join();
}

bool ActiveLoop::sendError(const base::Error& err) { return errorch_.Send(ctx_, err); }

base::Error ActiveLoop::startLocalStorageMonitor() {
  if (localStorageMonitor_) return nullptr;
  auto m = NewStorageMonitor(client_);
  if (auto err = m->Start(ctx_)) return err;
  // Set only after a successful start, so a failed attempt can be repeated; startHeartbeatWatcher
  // follows the same rule.
  localStorageMonitor_ = std::move(m);
  return nullptr;
}

void ActiveLoop::stopLocalStorageMonitor() {
  if (!localStorageMonitor_) return;
  localStorageMonitor_->Stop();
  localStorageMonitor_.reset();
}

base::Error ActiveLoop::startHeartbeatWatcher() {
  if (hbWatcher_) return nullptr;
  auto w = heartbeat::NewWatcher(ctx_, client_);
  w->Instrument();
  if (auto err = w->WatchAll()) return err;
  hbWatcher_ = std::move(w);
  return nullptr;
}

base::Error ActiveLoop::startMasterLoop() {
  if (masterLoopStarted()) return nullptr;
  // A clone, so that the endpoint and delay meant for the local client do not reach the
  // configuration of client_.
  keyvalue::config::Backend cfg = client_->Config().Clone();
  cfg.SetEndpoint(localEndpoint_);
  // The master follows the local leader at once, without the grace period.
  if (cfg.BelvarinKV) cfg.BelvarinKV->SetMasterChangeEventDelay(0);
  // Not tied to the loop's context: the client must outlive the master loop's last call.
  auto c = newClient_(logging::NewChildContext(base::Background(), log_), cfg);
  if (!c) return c.error();
  localClient_ = *c;
  // The builder needs the client and the watcher before the guard starts, because the master loop
  // is built from them.
  builder_->SetClient(localClient_);
  builder_->SetHeartbeatWatcher(hbWatcher_);
  if (auto err = masterLoop_->Start(ctx_)) {
    builder_->SetClient(nullptr);
    localClient_->Close();
    localClient_.reset();
    return err;
  }
  return nullptr;
}

void ActiveLoop::stopMasterLoop() {
  if (!masterLoopStarted()) return;
  // The loop stops before its client closes, since the master loop may call the client until Stop
  // returns.
  masterLoop_->Stop();
  builder_->SetClient(nullptr);
  localClient_->Close();
  localClient_.reset();
  // A master loop may have set its series until it stopped: none may outlive it.
  instrumentation::ResetMasterMetrics();
}

void ActiveLoop::stop() {
  // Start calls this on failure and run at its end; the flag lets only the first call act.
  if (stopped_) return;
  stopped_ = true;
  cancel_();
  if (hbWatcher_) {
    hbWatcher_->Close();
    hbWatcher_.reset();
  }
  builder_->SetHeartbeatWatcher(nullptr);
  stopMasterLoop();
  stopLocalStorageMonitor();
  // Needed here as well, because stopMasterLoop returns before its own reset when no master loop
  // runs, as after a failed startMasterLoop.
  instrumentation::ResetMasterMetrics();
  log_.Debug("stop");
}

void ActiveLoop::handleMemberEvent(const LocalMemberEvent& ev) {
  log_.WithField("member_status", std::string(keyvalue::Text(ev.Status)))
      .Info("change local storage instance status");
  // Stored before the switch, since startMasterLoop reads it for the local client.
  localEndpoint_ = ev.Endpoint;
  base::Error err;
  switch (ev.Status) {
    case keyvalue::MemberStatusDown:
      instrumentation::ResetMasterMetrics();
      localEndpoint_.clear();
      stopMasterLoop();
      err = startHeartbeatWatcher();
      break;
    case keyvalue::MemberStatusFollower:
      instrumentation::ResetMasterMetrics();
      stopMasterLoop();
      err = startHeartbeatWatcher();
      break;
    case keyvalue::MemberStatusLeader:
      instrumentation::SetNodeMaster();
      // The watcher comes first: startMasterLoop passes hbWatcher_ to the builder.
      err = startHeartbeatWatcher();
      if (!err) err = startMasterLoop();
      break;
    default:
      break;
  }
  // Reported without ending the loop; a later status event can run the failed start again.
  if (err) sendError(err);
}

void ActiveLoop::run() {
  for (bool done = false; !done;) {
    // Sampled anew on each pass, because the handlers below start and stop the master loop. With a
    // watcher, hbDone is set while leading and hbEvents otherwise; the other one stays empty.
    const bool leading = masterLoopStarted();
    // One reader at a time: the master loop reads the events while the node leads.
    base::Chan<heartbeat::EventRef> hbEvents;
    base::Chan<base::Unit> hbDone;
    if (hbWatcher_ && leading) hbDone = hbWatcher_->Done();
    if (hbWatcher_ && !leading) hbEvents = hbWatcher_->Chan();
    base::Chan<LocalMemberEvent> monEvents;
    base::Chan<base::Error> monErrors;
    if (localStorageMonitor_) {
      monEvents = localStorageMonitor_->Chan();
      monErrors = localStorageMonitor_->Error();
    }
    auto watcherFailed = [&] {
      if (ctx_.Err()) return;  // the watcher ended with the loop's context
      sendError(base::New("error in heartbeat watcher"));
    };
    base::Select()
        .Done(ctx_, [&] { done = true; })
        .Recv(hbEvents,
              [&](std::optional<heartbeat::EventRef> ev) {
                // An empty optional and a null event both count as the watcher's failure and end
                // the loop.
                if (ev && *ev) return;  // drained: only the watcher's progress matters
                watcherFailed();
                done = true;
              })
        .Recv(hbDone,
              [&](std::optional<base::Unit>) {
                // The master would be restarted for ever on a dead watcher: rebuild instead.
                if (!ctx_.Err()) log_.Error("heartbeat watcher ended while leading");
                watcherFailed();
                done = true;
              })
        .Recv(masterLoop_->Error(),
              [&](std::optional<base::Error> e) {
                base::Error err = e ? *e : base::New("master loop guard closed its error channel");
                log_.WithError(err).Error("master loop error");
                sendError(err);
              })
        .Recv(monErrors,
              [&](std::optional<base::Error> e) {
                base::Error err = e ? *e : base::New("local storage monitor ended");
                log_.WithError(err).Error("local storage monitor error");
                // Without the monitor the member's status is unknown, so the master loop stops
                // too. A leader event from the new monitor starts it again through
                // handleMemberEvent.
                stopMasterLoop();
                stopLocalStorageMonitor();
                if (auto serr = startLocalStorageMonitor()) sendError(serr);
              })
        .Recv(monEvents,
              [&](std::optional<LocalMemberEvent> ev) {
                if (ev) handleMemberEvent(*ev);
              })
        .Wait();
  }
  // Reached on cancellation and on a dead watcher alike, so both ways out release the parts on
  // this thread.
  stop();
}

}  // namespace korvel::monitor
