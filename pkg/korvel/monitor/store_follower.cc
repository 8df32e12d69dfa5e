/*
 * Turns configuration events into calls on a report store, then shuts the follower down in a fixed
 * order. The factories bind a store, and for problem reports also a decorator, into callbacks, so
 * the loop in run need not know which store it serves. Only the end of ctx leaves that loop, even
 * if the subscription closes earlier.
 */
#include "pkg/korvel/monitor/store_follower.h"

#include <limits>

#include "pkg/base/select.h"

namespace korvel::monitor {

int64_t quotaBytes(uint64_t mib) {
  constexpr auto kMax = std::numeric_limits<int64_t>::max();
  // The bound is 2^43 - 1, the largest count that still fits after the shift: 2^43 MiB would be
  // 2^63 bytes, one more than kMax.
  if (mib > (static_cast<uint64_t>(kMax) >> 20)) return kMax;
  return static_cast<int64_t>(mib << 20);
}

void storeFollower::run() {
  // A copy, so that the closed branch can drop it while sub still names the subscription for
  // Unsubscribe.
  base::Chan<globalconf::Event> events = sub;
  for (bool done = false; !done;) {
    base::Select()
        .Done(ctx, [&] { done = true; })
        .Recv(events,
              [&](std::optional<globalconf::Event> ev) {
                if (!ev) {
                  events = {};  // closed: nothing more comes, wait for the end
                  return;
                }
                // The URL first, then the quota.
                if (auto it = ev->find(globalconf::PROBLEM_REPORT_SERVER_URL);
                    it != ev->end() && setURL) {
                  setURL(it->second.ToString());
                }
                if (auto it = ev->find(globalconf::PROBLEM_REPORT_LOCAL_STORE_SIZE_LIMIT);
                    it != ev->end()) {
                  setQuota(quotaBytes(it->second.Uint()));
                }
              })
        .Wait();
  }
  configMon->Unsubscribe(sub);
  prWg->Wait();
  // Runs after the wait so that no held request loses its unfinished archive; Done comes last so
  // that a waiter on wg finds the cleanup finished.
  cleanup();
  wg->Done();
}

storeFollower newPRStoreFollower(const base::Context& ctx, globalconf::Monitor& config_mon,
                                 base::Chan<globalconf::Event> sub,
                                 std::shared_ptr<problemreport::LocalStore> store,
                                 std::shared_ptr<registryDecorator> decorator,
                                 base::WaitGroup& pr_wg, base::WaitGroup& wg) {
  storeFollower f =
      newCoredumpStoreFollower(ctx, config_mon, std::move(sub), std::move(store), pr_wg, wg);
  f.setURL = [decorator = std::move(decorator)](const std::string& url) { decorator->setURL(url); };
  return f;
}

storeFollower newCoredumpStoreFollower(const base::Context& ctx, globalconf::Monitor& config_mon,
                                       base::Chan<globalconf::Event> sub,
                                       std::shared_ptr<problemreport::LocalStore> store,
                                       base::WaitGroup& pr_wg, base::WaitGroup& wg) {
  // The monitor and both wait groups are held by pointer and must outlive run; the two callbacks
  // share ownership of the store.
  return storeFollower{
      .ctx = ctx,
      .configMon = &config_mon,
      .sub = std::move(sub),
      .setURL = nullptr,
      .setQuota = [store](int64_t bytes) { store->SetQuota(bytes); },
      .cleanup = [store] { store->Close(); },
      .prWg = &pr_wg,
      .wg = &wg,
  };
}

}  // namespace korvel::monitor
