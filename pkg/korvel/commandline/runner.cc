/*
 * Runs a command against the store until it succeeds, fails for good or is interrupted. Do
 * connects, executes and closes the client in a pass, and starts another after a pause when the
 * error asks for a restart. A connectionTimer thread holds the run's cancel function and limits
 * the connecting alone.
 */
#include "pkg/korvel/commandline/runner.h"

#include "pkg/base/select.h"
#include "pkg/keyvalue/error.h"
#include "pkg/korvel/commandline/clierror/clierror.h"
#include "pkg/logging/logger.h"
#include "pkg/loop/backoff_timer.h"

namespace korvel::commandline {

// A step is removed only after it succeeds, so a restart goes on at the failed step: if a send is
// done and the wait after it fails, only the wait runs again.
base::Error CompositeCommand::Execute(const base::Context& ctx, keyvalue::Interface& client) {
  while (!elements_.empty()) {
    if (auto e = elements_.front()(ctx, client)) return e;
    elements_.pop_front();
  }
  return nullptr;
}

bool IsStoreError(const base::Error& err) { return base::As<keyvalue::Error>(err) != nullptr; }

connectionTimer::connectionTimer(base::Clock& clock, base::Duration timeout,
                                 base::CancelFunc cancel)
    : t_(clock.NewTimer(timeout)), cancel_(std::move(cancel)) {
  logging::Entry log;
  log.WithField("timeout", timeout).Debug("start connection timer");
  task_ = std::thread([this, log] {
    base::Select()
        .Recv(done_,
              [&](std::optional<base::Unit>) {
                log.Debug("stop connection timer");
                t_->Stop();
              })
        .Recv(t_->C(),
              [&](std::optional<base::Time>) {
                log.Debug("connection timer elapsed");
                // Set before the cancel, so that a run woken by the cancellation already finds the
                // time-out recorded and reports it instead of an interrupt.
                elapsed_.store(1);
                cancel_();
              })
        .Wait();
    t_.reset();
  });
}

void connectionTimer::stop() {
  if (!task_.joinable()) return;
  done_.Close();
  // After the join the thread can no longer cancel the run.
  task_.join();
}

base::Result<std::shared_ptr<keyvalue::Interface>> Runner::connect() {
  auto client = factory_(ctx_);
  if (!client) return client;
  // A client counts as connected only once the store has answered a status call.
  if (auto st = (*client)->ClusterStatus(ctx_); !st) {
    (*client)->Close();
    return base::Unexpected(st.error());
  }
  return client;
}

base::Error Runner::Do(const base::Context& parent, Command& cmd) {
  std::tie(ctx_, cancel_) = base::WithCancel(parent);
  struct Cancel {
    base::CancelFunc& f;
    ~Cancel() { f(); }
  } cancelOnReturn{cancel_};
  std::unique_ptr<connectionTimer> timer;
  if (timeout_ != base::Duration::zero()) {
    timer = std::make_unique<connectionTimer>(clock_, timeout_, cancel_);
  }
  loop::BackoffTimer backoff(clock_);
  auto ended = [&]() -> base::Error {
    if (timer && timer->isElapsed()) {
      return clierror::NewErrorf(15, "{} timeout elapsed while trying to connect to master MDS",
                                 base::FormatDuration(timeout_));
    }
    return clierror::NewError(15, "interrupted");
  };
  for (;;) {
    base::Error err;
    if (auto client = connect(); client) {
      // The limit ends with the first connection; execution and later reconnects run without it.
      if (timer) {
        timer->stop();
        timer.reset();
      }
      err = cmd.Execute(ctx_, **client);
      (*client)->Close();
    } else {
      err = client.error();
    }
    if (!err) return nullptr;
    if (err == base::Canceled) return ended();
    const auto* kv = base::As<keyvalue::Error>(err);
    if (kv && kv->NeedsRestart()) {
      // Once the run has ended no pass starts again, whatever a step or factory returned.
      if (ctx_.Err()) return ended();
      logging::Entry().Infof("restarting command after error ({})", err);
      backoff.Start(ctx_);
      backoff.Wait(ctx_.Done());
      if (ctx_.Err()) return ended();
      continue;
    }
    // What is left is not retried: store errors become 2, errors with an exit code keep it, and
    // the rest become 1.
    if (IsStoreError(err)) return clierror::NewError(2, err.Text());
    if (clierror::As(err)) return err;
    return clierror::NewError(1, err.Text());
  }
}

}  // namespace korvel::commandline
