// actionWorkerPool: the workers that run the resource action scripts ("relocate",
// "unregister") of every request of one agent loop, one script per worker at a time, one
// worker per processor available to the process when the pool was made. A request feeds
// actionTasks into input() and receives one actionResult per task on the task's own Output
// channel. Workers run the scripts under the pool context (a child of the context the pool
// was made with), so cancelling that context or stop() ends every running script.
//
// Threads: input() may be fed from any task; stop() is called by the owner and waits for
// every worker. A worker blocked on an Output nobody reads stays so until the pool ends.
#pragma once

#include <memory>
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
  size_t size() const { return workers_.size(); }

 private:
  void worker();

  base::Context ctx_;
  base::CancelFunc cancel_;
  const logging::Entry log_;
  const base::Chan<actionTask> input_{0};
  scripting::Interface& scripts_;
  std::vector<std::jthread> workers_;  // joined by stop()
};

// The number of processors this process may run on.
size_t availableProcessors();

// A running pool with one worker per available processor.
std::unique_ptr<actionWorkerPool> newActionWorkerPool(const base::Context& ctx,
                                                      scripting::Interface& scripts,
                                                      const logging::Entry& log);

}  // namespace korvel::monitor
