// The command runner: connects to the store (a cluster-status probe tells that it answers),
// runs a command's steps with the client, closes the client, and survives store errors that
// need a new client by reconnecting after a back-off (never reset during a run, never
// bounded). It turns the outcome into the tool's exit codes: 15 for an interrupt or for the
// connection timer, 2 for other store errors, a clierror unchanged, 1 for anything else.
//
// Threads: Do runs in the caller's task. The connection timer has a task of its own that only
// marks itself elapsed and then cancels the run; a signal handler may cancel the caller's
// context at any time. A Runner serves one Do.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <thread>

#include "pkg/base/chan.h"
#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/keyvalue/interface.h"
#include "pkg/korvel/commandline/cliflags/cliflags.h"

namespace korvel::commandline {

// One run of a command on one client.
class Command {
 public:
  virtual ~Command() = default;
  virtual base::Error Execute(const base::Context& ctx, keyvalue::Interface& client) = 0;
};

using StepFunc = std::function<base::Error(const base::Context&, keyvalue::Interface&)>;

// A plain step used as a command.
class BasicCommand : public Command {
 public:
  explicit BasicCommand(StepFunc f) : f_(std::move(f)) {}
  base::Error Execute(const base::Context& ctx, keyvalue::Interface& client) override {
    return f_(ctx, client);
  }

 private:
  StepFunc f_;
};

// Steps run in order; a finished step is dropped, so a rerun after a restart resumes at the
// step that failed and no finished step runs twice.
class CompositeCommand : public Command {
 public:
  explicit CompositeCommand(std::deque<StepFunc> elements) : elements_(std::move(elements)) {}
  base::Error Execute(const base::Context& ctx, keyvalue::Interface& client) override;

 private:
  std::deque<StepFunc> elements_;
};

// True for the store errors the runner reports with code 2 (and, when they need a new
// client, retries): the key-value client's own. The storage library's error type joins here.
bool IsStoreError(const base::Error& err);

// Runs a command under a Runner for the store the flags and the local configuration name.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  virtual base::Error RunCommand(Command& cmd, const cliflags::KvstoreFlags& flags) = 0;
};

// Calls f for every interrupt or terminate signal until the returned function uninstalls it.
class InterruptHandler {
 public:
  virtual ~InterruptHandler() = default;
  virtual std::function<void()> HandleInterrupt(std::function<void()> f) = 0;
};

using ClientFactory =
    std::function<base::Result<std::shared_ptr<keyvalue::Interface>>(const base::Context&)>;

class Runner {
 public:
  // timeout: how long the first successful connection may take; zero: no limit.
  Runner(base::Clock& clock, base::Duration timeout, ClientFactory factory)
      : clock_(clock), timeout_(timeout), factory_(std::move(factory)) {}

  base::Error Do(const base::Context& ctx, Command& cmd);

 private:
  base::Result<std::shared_ptr<keyvalue::Interface>> connect();

  base::Clock& clock_;
  const base::Duration timeout_;
  const ClientFactory factory_;
  base::Context ctx_;
  base::CancelFunc cancel_;
};

// Bounds the phase up to the first successful connection: when its clock timer fires first,
// it marks itself elapsed and then cancels the run, so a run cancelled by it always finds it
// elapsed.
class connectionTimer {
 public:
  connectionTimer(base::Clock& clock, base::Duration timeout, base::CancelFunc cancel);
  ~connectionTimer() { stop(); }
  connectionTimer(const connectionTimer&) = delete;
  connectionTimer& operator=(const connectionTimer&) = delete;

  bool isElapsed() const { return elapsed_.load() == 1; }
  // Ends the timer task and waits for it; idempotent.
  void stop();

 private:
  std::unique_ptr<base::Timer> t_;
  base::Chan<base::Unit> done_{0};
  const base::CancelFunc cancel_;
  std::atomic<int32_t> elapsed_{0};
  std::thread task_;  // ends after done_ or the timer; joined by stop
};

}  // namespace korvel::commandline
