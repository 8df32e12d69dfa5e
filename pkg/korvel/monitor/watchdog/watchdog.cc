/*
 * Runs two threads joined by a one-slot channel: spin queries the store and signals each success,
 * while fence restarts its countdown on a signal and runs the fence script when the countdown
 * expires. Each thread follows timeout changes through a subscription of its own. Start launches
 * spin, which starts and joins fence, so the single join in Stop ends both. StopOnFailure takes
 * its last decision only after that join.
 */
#include "pkg/korvel/monitor/watchdog/watchdog.h"

#include "pkg/base/select.h"
#include "pkg/keyvalue/client/available.h"
#include "pkg/logging/component.h"
#include "pkg/scripting/options.h"

namespace korvel::watchdog {

using namespace std::chrono_literals;

namespace {
constexpr base::Duration kGracePeriod = 10s;

// The new timeout when the change carries one.
bool TakeTimeout(const std::optional<globalconf::Event>& ev, base::Duration& timeout) {
  // A closed channel or an event without the parameter leaves timeout untouched, so the caller
  // goes on with its last value.
  if (!ev) return false;
  auto it = ev->find(globalconf::WATCHDOG_TIMEOUT);
  if (it == ev->end()) return false;
  timeout = it->second.Seconds();
  return true;
}
}  // namespace

std::unique_ptr<Watchdog> NewWithClockAndScripts(std::shared_ptr<keyvalue::Interface> client,
                                                 globalconf::Monitor& confMon, base::Clock& clock,
                                                 scripting::Interface& scripts) {
  return std::make_unique<Watchdog>(std::move(client), confMon, clock, scripts);
}

Watchdog::Watchdog(std::shared_ptr<keyvalue::Interface> client, globalconf::Monitor& confMon,
                   base::Clock& clock, scripting::Interface& scripts)
    : client_(std::move(client)),
      confMon_(confMon),
      clock_(clock),
      scripts_(scripts),
      log_(logging::NewComponent("watchdog", this)) {}

// Destroying a joinable std::thread terminates the process, so the task is joined here if the
// owner has not done it.
Watchdog::~Watchdog() { Stop(); }

base::Duration Watchdog::Timeout() const {
  return confMon_.Value(globalconf::WATCHDOG_TIMEOUT).Seconds();
}

base::Error Watchdog::Start(const base::Context& ctx) {
  logging::ComponentInitMsg(log_, ctx);
  auto [wctx, cancel] = base::WithCancel(logging::NewChildContext(ctx, log_));
  ctx_ = wctx;
  cancel_ = cancel;
  log_.Debug("start");
  // spin reads ctx_ and cancel_, so both are set before the thread exists. A second Start needs a
  // Stop in between, since assigning to a joinable std::thread terminates the process.
  task_ = std::thread([this] {
    spin();
    cancel_();
    log_.Debug("stop");
  });
  return nullptr;
}

void Watchdog::Stop() {
  if (!task_.joinable()) return;
  cancel_();
  task_.join();
}

void Watchdog::StopOnFailure() {
  // After the join fenced_ has no other writer, so the value read below is final.
  Stop();
  const base::Duration timeout = Timeout();
  if (fenced_.load() || timeout == base::Duration::zero()) return;
  // Stop has cancelled ctx_, so the query needs a fresh context. A timeout of 10s gives it about
  // 3.3s.
  auto [ctx, cancel] =
      base::WithTimeout(logging::NewChildContext(base::Background(), log_), timeout / 3, clock_);
  const bool answered = client_->ClusterStatus(ctx).has_value();
  cancel();
  if (answered) return;
  log_.WithField("timeout", timeout).Warn("fence node since the key-value store is unavailable");
  // run yields an error, empty on success, so a failed script leaves the node marked as not
  // fenced.
  fenced_.store(!run(logging::NewChildContext(base::Background(), log_), "FENCE"));
}

base::Error Watchdog::run(const base::Context& ctx, const char* event) {
  return scripts_.RunAll(
      ctx, "fence",
      {scripting::WithEnvironment({std::string("EVENT=") + event}), scripting::WithExecuteAll()});
}

void Watchdog::spin() {
  // One slot lets the checker leave a signal while the fencing task is busy with a script or the
  // grace period; a further send waits for room or for the end of ctx_.
  base::Chan<base::Unit> alive(1);
  std::thread fencer([this, alive] { fence(alive); });
  // Subscribe before reading, so that a change between the two is not lost.
  base::Chan<globalconf::Event> changes = confMon_.Subscribe({globalconf::WATCHDOG_TIMEOUT});
  base::Duration timeout = Timeout();

  keyvalue::client::WhileKvstoreAvailable(
      ctx_, *client_,
      [&] {
        if (!alive.Send(ctx_, base::Unit{})) return true;
        // A third of the timeout leaves room for several checks before the countdown expires. With
        // 0 no timer is armed and only a change or the end of ctx_ wakes the Select. A change also
        // cuts the current wait short, so the next query comes early.
        base::Duration period = timeout / 3;
        std::unique_ptr<base::Timer> timer;
        if (period > base::Duration::zero()) timer = clock_.NewTimer(period);
        bool ended = false;
        base::Select()
            .Done(ctx_, [&] { ended = true; })
            .Recv(timer ? timer->C() : base::Chan<base::Time>(), [](auto) {})
            .Recv(changes,
                  [&](std::optional<globalconf::Event> ev) {
                    if (!ev) changes = base::Chan<globalconf::Event>();  // unsubscribed
                    if (TakeTimeout(ev, timeout)) {
                      log_.WithField("timeout", timeout).Debug("set timeout");
                    }
                  })
            .Wait();
        return ended;
      },
      clock_);

  confMon_.Unsubscribe(changes);
  // The fencing task leaves its loop only once ctx_ has ended, so the cancel must come before the
  // join.
  cancel_();
  fencer.join();
}

void Watchdog::fence(base::Chan<base::Unit> alive) {
  base::Chan<globalconf::Event> changes = confMon_.Subscribe({globalconf::WATCHDOG_TIMEOUT});
  base::Duration timeout = Timeout();
  bool fenced = false;
  auto run = [&](const char* event) { return this->run(ctx_, event); };

  for (bool end = false; !end;) {
    std::unique_ptr<base::Timer> timer;
    // Each pass arms a new timer, so an alive signal, a timeout change or a failed fence run
    // restarts the full countdown. A fenced node gets no timer, which keeps FENCE from being
    // repeated.
    if (!fenced && timeout > base::Duration::zero()) timer = clock_.NewTimer(timeout);
    base::Select()
        .Done(ctx_, [&] { end = true; })
        .Recv(changes,
              [&](std::optional<globalconf::Event> ev) {
                if (!ev) changes = base::Chan<globalconf::Event>();
                if (TakeTimeout(ev, timeout)) {
                  log_.WithField("timeout", timeout).Debug("set timeout");
                }
              })
        .Recv(timer ? timer->C() : base::Chan<base::Time>(),
              [&](auto) {
                log_.WithField("timeout", timeout)
                    .Warn("fence node since the key-value store is unavailable");
                fenced = !run("FENCE");
                fenced_.store(fenced);
              })
        .Recv(alive,
              [&](auto) {
                // Nothing to undo: the next pass of the loop re-arms the countdown.
                if (!fenced) return;
                auto grace = log_.WithField("timeout", kGracePeriod);
                grace.Info("begin grace period after key-value store becomes available");
                // Timeout changes and further signals stay unread during this sleep. When ctx_
                // ends first, UNFENCE is skipped and the node stays fenced.
                if (!base::SleepContext(ctx_, kGracePeriod, clock_)) {
                  grace.Warn("grace period interrupted");
                  end = true;
                  return;
                }
                grace.Info("end grace period after key-value store becomes available");
                // An error keeps the node fenced, and the next alive signal starts another grace
                // period and another attempt.
                fenced = static_cast<bool>(run("UNFENCE"));
                fenced_.store(fenced);
              })
        .Wait();
  }
  confMon_.Unsubscribe(changes);
}

}  // namespace korvel::watchdog
