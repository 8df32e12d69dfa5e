/*
 * Runs watchers, keepalives and the log bridge against a simulated cluster, with time moved by
 * hand. Tests change keys through a client, or straight in the cluster as another writer would,
 * and check the events, errors, request counters and captured logs that result. The work happens
 * in background tasks, so results are read after a bounded wait or a join.
 */
#include "pkg/keyvalue/backend/belvarin-kv/watcher.h"

#include <gtest/gtest.h>

#include <thread>

#include "pkg/keyvalue/backend/belvarin-kv/internal.h"
#include "pkg/keyvalue/backend/belvarin-kv/log_bridge.h"
#include "pkg/keyvalue/backend/belvarin-kv/test_util.h"
#include "pkg/logging/capture.h"

namespace korvel::keyvalue::belvarin_kv {
namespace {

std::string Show(const std::optional<KeyWatchEvent>& ev) {
  if (!ev) return "none";
  if (!ev->KV) return fmt::format("{} {}", Text(ev->Type), ev->Error.Text());
  return fmt::format("{} {}", Text(ev->Type), ev->KV->Key);
}

// Flag 1 decides first: 5 is 4 and 1 together and counts as expired, not deleted. Flag 2 changes
// nothing, so 2 is a put like 0.
TEST(Events, TypeFromItemFlags) {
  const std::pair<kvstore::ItemFlag, KeyWatchEventType> cases[] = {
      {0, KeyPut}, {2, KeyPut}, {4, KeyDeleted}, {1, KeyExpired}, {5, KeyExpired}};
  for (auto [flags, want] : cases) EXPECT_EQ(eventType(flags), want) << flags;
}

class WatcherTest : public BackendTest {};

TEST_F(WatcherTest, WholeStoreWatchReportsPutsDeletesAndExpiries) {
  Belvarin& c = Open();
  logging::CaptureForTest cap;
  auto w = c.NewWatcher(bg);
  auto ch = w->Watch("", {WithPrefix()});
  ASSERT_FALSE(c.Put(bg, "/a", "1"));
  EXPECT_EQ(Show(Next(ch)), "KeyPut /a");
  ASSERT_FALSE(c.Delete(bg, "/a"));
  EXPECT_EQ(Show(Next(ch)), "KeyDeleted /a");
  ASSERT_FALSE(c.Put(bg, "/t", "1", {WithTTL(1s)}));
  EXPECT_EQ(Show(Next(ch)), "KeyPut /t");
  fx.clock.Advance(2s);
  EXPECT_EQ(Show(Next(ch)), "KeyExpired /t");
  w->Close();
  auto starts = cap.Find("start");
  ASSERT_FALSE(starts.empty());
  EXPECT_EQ(starts[0].Find("key")->Text(), "<all>");
  EXPECT_TRUE(cap.Has("stop"));
}

TEST_F(WatcherTest, GetAndWatchOfAMissingKeyCountsOneGetAndWatches) {
  Belvarin& c = Open();
  // The counters outlive a single test, so differences from these starting values are compared.
  // Code 8 is the not-found error of the first read.
  double gets = RequestCount("get", QelText(8)), watches = RequestCount("watch", "ok");
  auto w = c.NewWatcher(bg);
  auto r = w->GetAndWatch("/k");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->Result.Kvs.empty());
  EXPECT_EQ(RequestCount("get", QelText(8)) - gets, 1);
  EXPECT_EQ(RequestCount("watch", "ok") - watches, 1);
  ASSERT_FALSE(c.Put(bg, "/k", "1"));
  ASSERT_FALSE(c.Put(bg, "/k2", "1"));  // outside the watch
  ASSERT_FALSE(c.Put(bg, "/k", "2"));
  auto ev = Next(r->Events);
  EXPECT_EQ(Show(ev), "KeyPut /k");
  // Events come in order: if the watch covered /k2, its put would stand here in place of the
  // second /k.
  EXPECT_EQ(Show(Next(r->Events)), "KeyPut /k");
  w->Close();
}

TEST_F(WatcherTest, KeyCreatedBetweenTheTwoReadsIsReported) {
  Belvarin& c = Open();
  auto w = c.NewWatcher(bg);
  fx.cluster->CloseGate();
  std::optional<base::Result<GetAndWatchResult>> r;
  std::jthread t([&] { r = w->GetAndWatch("/late"); });
  fx.cluster->BlockUntilGated(1);  // the first read was answered "not found"
  fx.cluster->Put("/late", "v");
  fx.cluster->OpenGate();
  t.join();
  ASSERT_TRUE(*r) << r->error().Text();
  // Both outcomes are right: a second read that ran before the put leaves the key to the watch, a
  // later one returns it. The key must turn up in one of them.
  if ((*r)->Result.Kvs.empty()) {
    EXPECT_EQ(Show(Next((*r)->Events)), "KeyPut /late");
  } else {
    EXPECT_EQ((*r)->Result.Kvs[0].Value, "v");
  }
  w->Close();
}

TEST_F(WatcherTest, FailedReadIsClassifiedAndLogged) {
  Belvarin& c = Open();
  logging::CaptureForTest cap;
  fx.cluster->AddFault(sim::Fault{.code = 12, .key_prefix = "/k"});
  auto w = c.NewWatcher(bg);
  auto r = w->GetAndWatch("/k");
  ASSERT_FALSE(r);
  const auto* e = base::As<keyvalue::Error>(r.error());
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->NeedsRestart());
  auto recs = cap.Find("GetAndWatch failed");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].Find("key")->Text(), "/k");
  w->Close();
}

TEST_F(WatcherTest, EndsOfTheStream) {
  struct Case {
    std::string name;
    bool cancel;  // else the backend closes
    std::string want;
    bool record;
  };
  const Case cases[] = {
      {"context cancelled", true, "WatchError context canceled", false},
      {"backend closed", false, "WatchError received empty response from the watch channel",
       false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Belvarin& c = Open();
    logging::CaptureForTest cap;
    auto [ctx, cancel] = base::WithCancel(bg);
    auto w = c.NewWatcher(ctx);
    auto ch = w->Watch("/k");
    std::optional<KeyWatchEvent> ev;
    // The events channel has no buffer, so a reader on its own thread can take the WatchError
    // while this thread is still in cancel or CloseNow.
    std::jthread reader([&] { ev = Next(ch); });
    if (tc.cancel) {
      cancel();
    } else {
      CloseNow(c);
    }
    reader.join();
    EXPECT_EQ(Show(ev), tc.want);
    // run logs stream errors with an empty message, so looking up the empty text finds those
    // records; neither of these ends may leave one.
    for (const auto& rec : cap.Find("")) {
      const auto* comp = rec.Find("component");
      EXPECT_FALSE(comp && comp->Text() == "belvarin_kv_watcher");
    }
    w->Close();
    cancel();
  }
}

// With no one reading, the task can be stuck handing over /k1. Close has to free it through done_,
// and Within aborts the run if it does not.
TEST_F(WatcherTest, CloseWhileTheReaderIsAway) {
  Belvarin& c = Open();
  auto w = c.NewWatcher(bg);
  auto ch = w->Watch("/k", {WithPrefix()});
  ASSERT_FALSE(c.Put(bg, "/k1", "1"));
  ASSERT_FALSE(c.Put(bg, "/k2", "1"));
  Within([&] { w->Close(); });
}

class KeepaliveTest : public BackendTest {};

TEST_F(KeepaliveTest, RefreshPeriods) {
  Belvarin& c = Open();
  // No TTL of its own: its expiry timer would stand where the test looks for the ticker.
  ASSERT_FALSE(c.Put(bg, "/k", "v"));
  struct Case {
    base::Duration ttl, period;
  };
  const Case cases[] = {{30s, 10s}, {2ns, 1s}, {1500ms, 500ms}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.ttl.count());
    // The clock moves only when advanced, so the first tick is due exactly one period from now.
    // Stop then removes that ticker before the next case.
    base::Time now = fx.clock.Now();
    auto k = c.NewKeepalive(bg, "/k", tc.ttl);
    ASSERT_TRUE(k) << k.error().Text();
    Within([&] { fx.clock.BlockUntilTimerAt(now + tc.period); });
    (*k)->Stop();
  }
  // A new TTL gives a new period.
  base::Time now = fx.clock.Now();
  auto k = c.NewKeepalive(bg, "/k", 30s).value();
  ASSERT_FALSE(k->SetTTL(90s));
  // 90s / 3 = 30s, against 10s before. The task resets the ticker after its put was answered, so
  // once this timer stands the cluster already holds the new TTL.
  Within([&] { fx.clock.BlockUntilTimerAt(now + 30s); });
  EXPECT_EQ(fx.cluster->Get("/k")->ttl, 90u);
  EXPECT_EQ(fx.cluster->Get("/k")->value, "v");
  k->Stop();
}

TEST_F(KeepaliveTest, TicksRefreshAndAnotherWritersChangeIsKept) {
  Belvarin& c = Open();
  ASSERT_FALSE(c.Put(bg, "/k", "v", {WithTTL(3s)}));
  auto k = c.NewKeepalive(bg, "/k", 3s).value();
  base::Time now = fx.clock.Now();
  // The ticker must exist before the clock moves, or the advance would pass without a tick.
  Within([&] { fx.clock.BlockUntilTimerAt(now + 1s); });
  base::Chan<base::Unit> refreshed(1);
  fx.cluster->SetWireTap([&](const std::string& raw) {
    auto r = sim::Parse(raw);
    if (r && r->op == sim::kKeepAlive && r->items.size() == 1 && r->items[0].generation != 0) {
      refreshed.TrySend(base::Unit{});
    }
  });
  fx.clock.Advance(1s);
  ASSERT_TRUE(Next(refreshed));  // a refresh guarded by the generation read
  fx.cluster->Sync();
  // Another writer replaces the value: the keepalive's next change is refused.
  fx.cluster->Put("/k", "theirs", 60);
  // Succeeds although the put will be refused: it says that the task took the value, and the
  // refusal arrives through Error().
  ASSERT_FALSE(k->SetTTL(10s));
  auto err = Next(k->Error());
  ASSERT_TRUE(err && *err);
  EXPECT_EQ(fx.cluster->Get("/k")->value, "theirs");
  // The task has ended: SetTTL does not wait for it.
  EXPECT_TRUE(k->SetTTL(20s));
  k->Stop();
}

TEST_F(KeepaliveTest, MissingKeyFailsAtCreation) {
  Belvarin& c = Open();
  logging::CaptureForTest cap;
  auto k = c.NewKeepalive(bg, "/none", 3s);
  ASSERT_FALSE(k);
  EXPECT_TRUE(cap.Has("Get failed"));
}

TEST(LogBridge, FortyRecordsWhileTheTaskIsHeld) {
  logging::Logger logger;
  logging::CaptureForTest cap(logger);
  {
    logContext b{logging::Entry(&logger)};
    // Nothing is taken out until startTask, so 32 of the 40 messages are kept, m0 to m31, and the
    // last 8 are dropped.
    for (int i = 0; i < 40; ++i) b.handleMessage(i % 4, fmt::format("m{}", i));
    b.startTask();
    cap.WaitFor("m31");
  }
  auto recs = cap.Records();
  ASSERT_EQ(recs.size(), 33u);
  EXPECT_EQ(recs[0].msg, "m0");
  EXPECT_EQ(recs[0].level, logging::Level::Error);
  // The notice comes right after the first message and shifts the rest by one: m5 is recs[6], at
  // level 5 % 4 = 1, Warning.
  EXPECT_EQ(recs[1].msg, "dropped messages");
  EXPECT_EQ(recs[1].Find("count")->Text(), "8");
  const logging::Level levels[] = {logging::Level::Error, logging::Level::Warning,
                                   logging::Level::Info, logging::Level::Debug};
  for (int i = 1; i < 32; ++i) {
    EXPECT_EQ(recs[i + 1].msg, fmt::format("m{}", i));
    EXPECT_EQ(recs[i + 1].level, levels[i % 4]);
  }
}

TEST(LogBridge, LevelFromEnvironmentOrSetting) {
  struct Case {
    const char* env;
    std::optional<int64_t> setting;
    int64_t want;
  };
  // A whole number with an optional sign in the environment wins, even a negative one. Anything
  // else, such as 3x or a lone minus, falls to the setting, and without one to 7.
  const Case cases[] = {
      {"3", 5, 3},           {"-2", std::nullopt, -2}, {"+4", 5, 4},
      {"debug", 5, 5},       {"3x", std::nullopt, 7},  {"", 1, 1},
      {nullptr, std::nullopt, 7}, {"-", 2, 2},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(bridgeLevel(tc.env, tc.setting), tc.want) << (tc.env ? tc.env : "unset");
  }
}

TEST_F(WatcherTest, LibraryRecordsReachTheLog) {
  Open();  // starts the process-wide bridge
  logging::CaptureForTest cap;
  sim::testing::Node n(fx.name, fx.clock);
  sim::EmitLogForTest(n.Proc(), 1, "library says");
  // The record comes from another task, hence the wait. Level 1 becomes Warning, as for m1 in the
  // bridge test.
  auto rec = cap.WaitFor("library says");
  EXPECT_EQ(rec.level, logging::Level::Warning);
  EXPECT_EQ(rec.Find("component")->Text(), "belvarin");
}

}  // namespace
}  // namespace korvel::keyvalue::belvarin_kv
