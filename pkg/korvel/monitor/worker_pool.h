// actionWorkerPool: the workers that run the resource action scripts ("relocate",
// "unregister") of every request of one agent loop, one script per worker at a time, up to
// one worker per processor available to the process when the pool was made. A request feeds
// actionTasks into input() and receives one actionResult per task on the task's own Output
// channel. Workers run the scripts under the pool context (a child of the context the pool
// was made with), so cancelling that context or stop() ends every running script.
//
// Threads: one task hands the input out; a worker's thread lives while it runs one task and
// delivers its result (the daemon's memory is locked, and idle workers would pin their
// stacks for nothing). input() may be fed from any task; stop() is called by the owner and
// waits for every worker. A worker blocked on an Output nobody reads stays so until the
// pool ends, and keeps its place.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/chan.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/logging/logger.h"
#include "pkg/scripting/interface.h"

namespace korvel::monitor {

struct actionResult {
  std::string ResourceId;
  base::Error Error;  // the script run's error, or none
};

struct actionTask {
  std::string ResourceId;  // the resource name
  std::string ResourcePath;
  std::string ActionScript;              // the hook-script name
  std::vector<std::string> Environment;  // NAME=value entries after RESOURCE and RESOURCE_PATH
  base::Chan<actionResult> Output;
};

class actionWorkerPool {
 public:
  actionWorkerPool(const base::Context& ctx, scripting::Interface& scripts, logging::Entry log,
                   size_t workers);
  ~actionWorkerPool();
  actionWorkerPool(const actionWorkerPool&) = delete;
  actionWorkerPool& operator=(const actionWorkerPool&) = delete;

  // Unbuffered: a send waits until a worker is free.
  base::Chan<actionTask> input() const { return input_; }
  // Cancels the pool context and waits for all workers; idempotent.
  void stop();
  // The most workers that run at once.
  size_t size() const { return size_; }

 private:
  // Hands each task to a new worker once fewer than size_ run.
  void handOut();
  void run(actionTask task);
  // Joins the workers that have ended.
  void reap();

  base::Context ctx_;
  base::CancelFunc cancel_;
  const logging::Entry log_;
  const base::Chan<actionTask> input_{0};
  const size_t size_;
  scripting::Interface& scripts_;
  // A worker that ends sends here (never blocking: the hand-out looks again anyway).
  const base::Chan<base::Unit> ended_;
  std::mutex mu_;  // guards the members below
  size_t running_ = 0;
  std::vector<std::pair<std::jthread, std::shared_ptr<std::atomic<bool>>>> workers_;  // and done
  std::jthread handOut_;  // joined by stop(), then the workers
};

// The number of processors this process may run on.
size_t availableProcessors();

// A running pool with one worker per available processor.
std::unique_ptr<actionWorkerPool> newActionWorkerPool(const base::Context& ctx,
                                                      scripting::Interface& scripts,
                                                      const logging::Entry& log);

}  // namespace korvel::monitor
