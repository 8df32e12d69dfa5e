// SimulatedAgents: plays the node agents of nodes that run no daemon, for whole-daemon tests
// and benchmarks. It follows every inbox of the store and, for the nodes it plays, answers
// each relocate_request with relocation_reply messages and each unregister_request with
// unregister_reply messages (one result per message, every resource successful, the record
// of an unregistered resource sent back), then deletes the request; any other message to
// those nodes is only noted and deleted. It writes only the replies and the deletions.
// Threads: Start and Stop by the owner; Received and WaitAnswered from any thread.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/chan.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/keyvalue/interface.h"

namespace korvel::monitor::testing {

class SimulatedAgents {
 public:
  SimulatedAgents(std::shared_ptr<keyvalue::Interface> client, std::set<std::string> nodes);
  ~SimulatedAgents();  // stops

  // Answers what the inboxes hold, then follows them on a task of its own; the error of
  // the first read.
  base::Error Start();
  // Ends the task; idempotent.
  void Stop();

  // "<node> <type>" for every message the played nodes received, in order, followed by the
  // script's name for an execute_request.
  std::vector<std::string> Received() const;
  // The resources answered so far.
  size_t Answered() const;
  // Waits until replies for n resources in all were written; false at the limit.
  bool WaitAnswered(size_t n, base::Duration limit) const;
  // The first failure to decode, reply or delete; none so far: null.
  base::Error Failure() const;
  // Holds a value after every message received since it was last read (capacity 1).
  base::Chan<base::Unit> Changed() const { return changed_; }

 private:
  void handle(const keyvalue::KeyValue& kv);

  const std::shared_ptr<keyvalue::Interface> client_;
  const std::set<std::string> nodes_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::unique_ptr<keyvalue::Watcher> watcher_;
  std::jthread task_;
  const base::Chan<base::Unit> changed_{1};

  mutable std::mutex mu_;  // guards everything below
  mutable std::condition_variable cv_;
  std::vector<std::string> received_;
  size_t answered_ = 0;
  base::Error failure_;
};

}  // namespace korvel::monitor::testing
