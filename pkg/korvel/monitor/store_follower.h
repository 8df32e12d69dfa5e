// storeFollower: the task that keeps one of the agent loop's report stores in line with the
// cluster-wide configuration. Each change it receives is applied in order: a new
// PROBLEM_REPORT_SERVER_URL goes to the registry decorator (the problem-report store's
// follower only), then a new PROBLEM_REPORT_LOCAL_STORE_SIZE_LIMIT (MiB) becomes the store's
// quota. When the agent loop's context ends it gives up its subscription first (so the
// configuration monitor never waits on it), waits until every held problem-report request
// has finished or been dropped, removes the store's unfinished archives and counts itself
// out of the loop's wait group.
//
// Threads: the agent loop adds one to its wait group and runs `run` in a task of its own.
// The follower reaches the store and the decorator only through their own locked
// operations.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "pkg/base/chan.h"
#include "pkg/base/context.h"
#include "pkg/base/waitgroup.h"
#include "pkg/korvel/globalconf/event.h"
#include "pkg/korvel/globalconf/monitor.h"
#include "pkg/korvel/monitor/registry_decorator.h"
#include "pkg/problemreport/local_store.h"

namespace korvel::monitor {

// A quota of `mib` MiB in bytes; a number too large saturates rather than wrapping into
// "no limit".
int64_t quotaBytes(uint64_t mib);

struct storeFollower {
  base::Context ctx;                               // the agent loop's context
  globalconf::Monitor* configMon;                  // owner of the subscription
  base::Chan<globalconf::Event> sub;               // the subscription
  std::function<void(const std::string&)> setURL;  // absent for the coredump store
  std::function<void(int64_t)> setQuota;           // bytes; 0: no limit
  std::function<void()> cleanup;                   // removes the unfinished archives
  base::WaitGroup* prWg;                           // the agent's held problem-report requests
  base::WaitGroup* wg;                             // the agent loop's; one count is this task's

  void run();
};

// The problem-report store's follower: subscribed to PROBLEM_REPORT_SERVER_URL and
// PROBLEM_REPORT_LOCAL_STORE_SIZE_LIMIT.
storeFollower newPRStoreFollower(const base::Context& ctx, globalconf::Monitor& config_mon,
                                 base::Chan<globalconf::Event> sub,
                                 std::shared_ptr<problemreport::LocalStore> store,
                                 std::shared_ptr<registryDecorator> decorator,
                                 base::WaitGroup& pr_wg, base::WaitGroup& wg);

// The coredump store's follower: subscribed to PROBLEM_REPORT_LOCAL_STORE_SIZE_LIMIT.
storeFollower newCoredumpStoreFollower(const base::Context& ctx, globalconf::Monitor& config_mon,
                                       base::Chan<globalconf::Event> sub,
                                       std::shared_ptr<problemreport::LocalStore> store,
                                       base::WaitGroup& pr_wg, base::WaitGroup& wg);

}  // namespace korvel::monitor
