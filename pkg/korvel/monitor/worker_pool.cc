#include "pkg/korvel/monitor/worker_pool.h"

#include <sched.h>

#include <optional>
#include <utility>

#include "pkg/base/select.h"

namespace korvel::monitor {

actionWorkerPool::actionWorkerPool(const base::Context& ctx, scripting::Interface& scripts,
                                   logging::Entry log, size_t workers)
    : log_(std::move(log)), size_(workers), scripts_(scripts), ended_(workers) {
  std::tie(ctx_, cancel_) = base::WithCancel(ctx);
  handOut_ = std::jthread([this] { handOut(); });
}

actionWorkerPool::~actionWorkerPool() { stop(); }

void actionWorkerPool::stop() {
  cancel_();
  if (handOut_.joinable()) handOut_.join();
  decltype(workers_) workers;
  {
    // An ending worker takes the lock: join them without it.
    std::lock_guard l(mu_);
    workers.swap(workers_);
  }
  for (auto& [w, done] : workers) w.join();
}

void actionWorkerPool::reap() {
  decltype(workers_) ended;
  {
    std::lock_guard l(mu_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (*it->second) {
        ended.push_back(std::move(*it));
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& [w, done] : ended) w.join();
}

void actionWorkerPool::handOut() {
  for (;;) {
    reap();
    bool full;
    {
      std::lock_guard l(mu_);
      full = running_ >= size_;
    }
    // A worker that ends is joined at once (its stack is locked memory) and frees a place.
    std::optional<actionTask> task;
    bool stopped = false;
    base::Select sel;
    sel.Recv(ended_, [](std::optional<base::Unit>) {}).Done(ctx_, [&] { stopped = true; });
    if (!full) {
      sel.Recv(input_, [&](std::optional<actionTask> t) {
        stopped = !t;
        task = std::move(t);
      });
    }
    sel.Wait();
    if (stopped) return;  // the pool context ended
    if (!task) continue;
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard l(mu_);
    ++running_;
    workers_.emplace_back(std::jthread([this, done, t = std::move(*task)]() mutable {
                            run(std::move(t));
                            {
                              std::lock_guard l(mu_);
                              --running_;
                            }
                            *done = true;
                            ended_.TrySend(base::Unit{});
                          }),
                          done);
  }
}

void actionWorkerPool::run(actionTask task) {
  std::vector<std::string> env;
  env.reserve(task.Environment.size() + 2);
  env.push_back("RESOURCE=" + task.ResourceId);
  env.push_back("RESOURCE_PATH=" + task.ResourcePath);
  env.insert(env.end(), task.Environment.begin(), task.Environment.end());
  base::Error err =
      scripts_.RunAll(ctx_, task.ActionScript, {scripting::WithEnvironment(std::move(env))});
  auto log = log_.WithField("resource_id", task.ResourceId).WithField("action", task.ActionScript);
  if (err) {
    log.WithError(err).Error("resource action failed");
  } else {
    log.Info("resource action succeded");
  }
  task.Output.Send(ctx_, actionResult{task.ResourceId, err});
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
