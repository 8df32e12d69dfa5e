#include "pkg/korvel/monitor/store_follower.h"

#include <gtest/gtest.h>

#include <limits>
#include <mutex>
#include <thread>

#include "pkg/korvel/monitor/test_util.h"
#include "pkg/logging/capture.h"

namespace korvel::monitor {
namespace {

using globalconf::Event;
using globalconf::Value;
using namespace testing;  // NOLINT

// What the follower did, in order.
struct journal {
  std::mutex mu;
  std::vector<std::string> steps;
  void Add(std::string s) {
    std::lock_guard<std::mutex> l(mu);
    steps.push_back(std::move(s));
  }
  std::vector<std::string> Steps() {
    std::lock_guard<std::mutex> l(mu);
    return steps;
  }
};

// A configuration monitor that only hands out subscriptions and notes their end.
class fakeMonitor : public globalconf::Monitor {
 public:
  explicit fakeMonitor(journal& j) : j_(j) {}
  base::Error Start(const base::Context&, std::shared_ptr<keyvalue::Interface>) override {
    return nullptr;
  }
  void Stop() override {}
  base::Chan<Event> Subscribe(std::vector<globalconf::Param>) override {
    return base::Chan<Event>(1);
  }
  void Unsubscribe(const base::Chan<Event>& ch) override {
    ch.Close();
    j_.Add("unsubscribe");
    unsubscribed.Close();
  }
  globalconf::Value Value(globalconf::Param) override { return {}; }

  base::Chan<base::Unit> unsubscribed{0};

 private:
  journal& j_;
};

TEST(StoreFollower, QuotaSaturates) {
  constexpr auto kMax = std::numeric_limits<int64_t>::max();
  struct {
    uint64_t mib;
    int64_t want;
  } cases[] = {
      {0, 0},
      {1, 1048576},
      {(uint64_t{1} << 43) - 1, ((int64_t{1} << 43) - 1) << 20},
      {uint64_t{1} << 43, kMax},  // would wrap to 0, "no limit"
      {uint64_t{1} << 44, kMax},
      {std::numeric_limits<uint64_t>::max(), kMax},
  };
  for (auto& c : cases) EXPECT_EQ(quotaBytes(c.mib), c.want) << c.mib;
}

// Changes are applied URL first; at the end the subscription goes, then the follower waits
// for the held requests, then cleans up and leaves the loop's wait group.
TEST(StoreFollower, OrderOfApplyingAndOfShuttingDown) {
  journal j;
  fakeMonitor mon(j);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::WaitGroup pr_wg, wg;
  storeFollower f{
      .ctx = ctx,
      .configMon = &mon,
      .sub = mon.Subscribe({}),
      .setURL = [&](const std::string& url) { j.Add("url " + url); },
      .setQuota = [&](int64_t b) { j.Add("quota " + std::to_string(b)); },
      .cleanup = [&] { j.Add("cleanup"); },
      .prWg = &pr_wg,
      .wg = &wg,
  };
  pr_wg.Add(1);  // a request still running
  wg.Add(1);
  std::jthread task([&f] { f.run(); });

  const std::vector<Event> events = {
      {{globalconf::PROBLEM_REPORT_LOCAL_STORE_SIZE_LIMIT, Value::OfUint(2)},
       {globalconf::PROBLEM_REPORT_SERVER_URL, Value::OfText("https://a/korvel")}},
      {{globalconf::PROBLEM_REPORT_SERVER_URL, Value::OfText("")}},
      {{globalconf::LOCKOUT_THRESHOLD, Value::OfUint(9)}},
      {{globalconf::PROBLEM_REPORT_LOCAL_STORE_SIZE_LIMIT, Value::OfUint(0)}},
      {},  // once this one is queued, every change before it has been applied
  };
  for (const auto& ev : events) ASSERT_TRUE(f.sub.Send(ev));
  cancel();
  mon.unsubscribed.Recv();
  // The follower now waits for the running request: nothing is cleaned up yet.
  EXPECT_EQ(wg.Count(), 1);
  pr_wg.Done();
  wg.Wait();
  EXPECT_EQ(j.Steps(), (std::vector<std::string>{"url https://a/korvel", "quota 2097152", "url ",
                                                 "quota 0", "unsubscribe", "cleanup"}));
}

// The real stores: the URL reaches the decorator's registry, and the unfinished archives of
// each store's current prefix are removed at the end.
TEST(StoreFollower, FollowsTheRealStores) {
  TempDir root;
  fs::create_directories(root / "pr");
  fs::create_directories(root / "cr");
  journal j;
  fakeMonitor pr_mon(j), cr_mon(j);
  auto pr_store = problemreport::NewLocalStore(root / "pr");
  auto cr_store = problemreport::NewLocalStore(root / "cr");
  cr_store->SetFilePrefix("core-");
  auto decorator = newRegistryDecorator("n1", [](const base::Context&, const std::string&) {});
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::WaitGroup pr_wg, wg;
  auto pr = newPRStoreFollower(ctx, pr_mon, pr_mon.Subscribe({}), pr_store, decorator, pr_wg, wg);
  auto cr = newCoredumpStoreFollower(ctx, cr_mon, cr_mon.Subscribe({}), cr_store, pr_wg, wg);
  wg.Add(2);
  logging::CaptureForTest logs;
  std::jthread t1([&pr] { pr.run(); });
  std::jthread t2([&cr] { cr.run(); });

  ASSERT_TRUE(pr.sub.Send(Event{
      {globalconf::PROBLEM_REPORT_SERVER_URL, Value::OfText("https://user:pw@reports/korvel")}}));
  ASSERT_TRUE(
      cr.sub.Send(Event{{globalconf::PROBLEM_REPORT_SERVER_URL, Value::OfText("x")},
                        {globalconf::PROBLEM_REPORT_LOCAL_STORE_SIZE_LIMIT, Value::OfUint(1)}}));
  auto rec = logs.WaitFor("set server URL");
  EXPECT_EQ(rec.Find("new_url")->Text(), "https://xxxxx@reports/korvel");

  WriteFile(root / "pr/.report-1.tgz", "partial");
  WriteFile(root / "cr/.core-1.tgz", "partial");
  WriteFile(root / "cr/core-1.tgz", "finished");
  cancel();
  wg.Wait();
  EXPECT_FALSE(fs::exists(root / "pr/.report-1.tgz"));
  EXPECT_FALSE(fs::exists(root / "cr/.core-1.tgz"));
  EXPECT_TRUE(fs::exists(root / "cr/core-1.tgz"));
  EXPECT_EQ(logs.Find("set server URL").size(), 1u);  // the coredump follower has no URL
}

}  // namespace
}  // namespace korvel::monitor
