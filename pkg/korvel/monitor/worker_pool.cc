/*
 * Each worker thread loops on one shared channel: it takes a task, builds the script's
 * environment, runs the script, logs the outcome and answers on the task's own channel. A failed
 * script is answered like a successful one; a worker leaves the loop only when a receive or an
 * answer fails. stop() therefore cancels the context before it joins the threads, and the
 * destructor goes through it.
 */
#include "pkg/korvel/monitor/worker_pool.h"

#include <sched.h>

#include <utility>

namespace korvel::monitor {

actionWorkerPool::actionWorkerPool(const base::Context& ctx, scripting::Interface& scripts,
                                   logging::Entry log, size_t workers)
    : log_(std::move(log)), scripts_(scripts) {
  // Must be set before the first thread starts, because worker() reads ctx_ at once.
  std::tie(ctx_, cancel_) = base::WithCancel(ctx);
  workers_.reserve(workers);
  for (size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { worker(); });
}

actionWorkerPool::~actionWorkerPool() { stop(); }

void actionWorkerPool::stop() {
  cancel_();
  // Joining comes after the cancel, since idle workers sit in Recv and would not return otherwise.
  // The joinable() test lets the destructor follow an explicit stop().
  for (auto& w : workers_) {
    if (w.joinable()) w.join();
  }
}

void actionWorkerPool::worker() {
  for (;;) {
    auto task = input_.Recv(ctx_);
    if (!task) return;  // the pool context ended
    std::vector<std::string> env;
    env.reserve(task->Environment.size() + 2);
    env.push_back("RESOURCE=" + task->ResourceId);
    env.push_back("RESOURCE_PATH=" + task->ResourcePath);
    env.insert(env.end(), task->Environment.begin(), task->Environment.end());
    base::Error err =
        scripts_.RunAll(ctx_, task->ActionScript, {scripting::WithEnvironment(std::move(env))});
    auto log =
        log_.WithField("resource_id", task->ResourceId).WithField("action", task->ActionScript);
    // The error is logged before the answer is sent, so whoever receives the answer can rely on
    // the record being there.
    if (err) {
      log.WithError(err).Error("resource action failed");
    } else {
      log.Info("resource action succeded");
    }
    if (!task->Output.Send(ctx_, actionResult{task->ResourceId, err})) return;
  }
}

size_t availableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  // Reached when the affinity call fails, for example because the kernel's mask is larger than
  // cpu_set_t. hardware_concurrency() may return 0, hence the floor of one worker.
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

std::unique_ptr<actionWorkerPool> newActionWorkerPool(const base::Context& ctx,
                                                      scripting::Interface& scripts,
                                                      const logging::Entry& log) {
  return std::make_unique<actionWorkerPool>(ctx, scripts, log, availableProcessors());
}

}  // namespace korvel::monitor
