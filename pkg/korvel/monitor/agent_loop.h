// AgentLoop: the node agent. It executes the requests that the master writes into this
// node's inbox (relocate and unregister resources, reboot, cluster-wide notifications,
// problem reports, the agent-initialization handshake) and answers through the node's
// outbox. Start makes the problem-report and coredump stores with their followers, starts the
// inbox watcher, the action worker pool and determines the storage client id, then runs the
// dispatcher: the messages present at start (those before the first reboot request become
// drops, those after it stay untouched unless it ends without a reboot, then they are walked
// alike), the readiness handshake, then every new message.
// Each request runs in a task of its own; its outcome becomes store writes (a reply written
// together with the trimmed message, or the message's deletion) or, for a reboot, an error on
// Error() that the guard passes up. A failed Start leaves no task running.
//
// Contexts: the start context (the guard's) bounds the agent-initialization request; the loop
// context (child of it) the inbox watcher, stores, followers and problem reports; the request
// context (child of the loop context) the other requests, the pool and the store writes; a
// reboot that goes ahead cancels the request context.
//
// Threads: Start, Stop and Error are called by the owner (the guard), one at a time. Every
// task the loop starts is joined by Stop (or by a failed Start).
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/chan.h"
#include "pkg/base/context.h"
#include "pkg/base/waitgroup.h"
#include "pkg/keyvalue/interface.h"
#include "pkg/korvel/globalconf/monitor.h"
#include "pkg/korvel/kvclient/mailbox/inbox_watcher.h"
#include "pkg/korvel/monitor/boot_marker.h"
#include "pkg/korvel/monitor/request.h"
#include "pkg/korvel/monitor/worker_pool.h"
#include "pkg/logging/logger.h"
#include "pkg/loop/loop.h"
#include "pkg/problemreport/local_store.h"
#include "pkg/scripting/interface.h"
#include "pkg/storage/mount.h"

namespace korvel::monitor {

struct AgentLoopOps {
  runtimeBootTimestamp* rbt = nullptr;
  scripting::Interface* scripts = nullptr;
  globalconf::Monitor* configMon = nullptr;
  std::shared_ptr<problemreport::LocalStore> prStore;
  std::string prStorePath;
  std::shared_ptr<problemreport::LocalStore> crStore;
  std::string crStorePath;
  // Where the storage mount is looked up (tests pass their own table).
  storage::MountTable mountTable;
};
using AgentLoopOp = std::function<void(AgentLoopOps&)>;

AgentLoopOp WithRuntimeBootTimestamp(runtimeBootTimestamp& rbt);
AgentLoopOp WithScripts(scripting::Interface& scripts);
AgentLoopOp WithConfigMonitor(globalconf::Monitor& mon);
AgentLoopOp WithProblemReportStore(std::shared_ptr<problemreport::LocalStore> store);
AgentLoopOp WithProblemReportStorePath(std::string path);
AgentLoopOp WithCoredumpStore(std::shared_ptr<problemreport::LocalStore> store);
AgentLoopOp WithCoredumpStorePath(std::string path);
AgentLoopOp WithMountTableForTest(storage::MountTable table);

class AgentLoop : public loop::Loop {
 public:
  AgentLoop(std::shared_ptr<keyvalue::Interface> client, std::vector<AgentLoopOp> options = {});
  ~AgentLoop() override;

  base::Chan<base::Error> Error() override { return errorch_; }
  base::Error Start(const base::Context& ctx) override;
  void Stop() override;

  const std::string& clientIdForTest() const { return clientId_; }

 private:
  struct batchItem {
    std::string eventId;
    std::unique_ptr<request> req;
  };

  void applyOptions();
  base::Error setClientId();
  std::unique_ptr<request> makeRequest(const base::Context& reqCtx, base::CancelFunc reqCancel,
                                       const proto::InboxEvent& ev);
  std::unique_ptr<request> syncRequestWithPRStore(std::unique_ptr<request> req);
  void stopWatcher();
  void dispatcher(base::Context reqCtx, base::CancelFunc reqCancel,
                  std::vector<proto::InboxEvent> initial, base::Context startCtx);
  // Runs the handshake; false when it failed (the failure is reported).
  bool handshake(const base::Context& reqCtx, const base::Context& startCtx);
  // noReboot, when given, receives a value once the request ended without a reboot.
  void startRequestTask(const base::Context& reqCtx, std::string msgId,
                        std::unique_ptr<request> req, base::Chan<base::Unit> noReboot = {});
  void runRequest(const base::Context& reqCtx, const std::string& msgId, request& req,
                  base::Chan<base::Unit> noReboot);
  // Offers err on the error channel unless it is a context end itself.
  void report(const base::Context& reqCtx, const base::Error& err);
  // Starts fn as a task counted in wg_; joined by joinTasks.
  void spawn(std::function<void()> fn);
  void joinTasks();

  const std::shared_ptr<keyvalue::Interface> client_;
  const std::vector<AgentLoopOp> options_;
  const logging::Entry baseLog_;

  // Set by Start before any task runs, constant afterwards.
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::Chan<base::Error> errorch_;
  std::string clientId_;
  AgentLoopOps ops_;
  std::shared_ptr<problemreport::LocalStore> prStore_;
  std::shared_ptr<problemreport::LocalStore> crStore_;
  std::unique_ptr<actionWorkerPool> actionWP_;
  std::unique_ptr<mailbox::InboxWatcher> inboxWatcher_;
  logging::Entry log_;

  base::WaitGroup wg_;    // the dispatcher, the request tasks and the store followers
  base::WaitGroup prWg_;  // problem-report requests neither run nor dropped yet
  // Held while reporting and while a reboot cancels the request context.
  std::mutex reportMu_;
  std::once_flag onceWatcher_;
  std::atomic<bool> watcherStopped_{false};  // set once stopWatcher has run

  struct task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex tasksMu_;  // guards tasks_
  std::list<task> tasks_;
};

// Makes every (re)start's fresh agent loop for the guard.
class AgentLoopBuilder : public loop::Builder {
 public:
  explicit AgentLoopBuilder(std::shared_ptr<keyvalue::Interface> client,
                            std::vector<AgentLoopOp> options = {})
      : Client(std::move(client)), options_(std::move(options)) {}
  std::unique_ptr<loop::Loop> Build() override;

  std::shared_ptr<keyvalue::Interface> Client;

 private:
  const std::vector<AgentLoopOp> options_;  // tests only; the daemon passes none
};

}  // namespace korvel::monitor
