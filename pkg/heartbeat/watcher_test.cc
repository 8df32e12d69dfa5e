/*
 * Drives a heartbeat watcher through a fake key-value store and checks the events it sends, the
 * cache it keeps, and the log records and metrics it leaves behind. Keys put before the watcher
 * starts form its initial state, and later puts, deletions and expiries reach it as changes.
 * Writes and expiries take store generations, and the expected events name these numbers, so
 * adding or reordering a step shifts the values after it. Events are read one at a time from the
 * watcher's channel. Silence is proved by the event of a sentinel key, not by waiting.
 */
#include "pkg/heartbeat/watcher.h"

#include <gtest/gtest.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/text.h"
#include "pkg/keyvalue/backend/fake/client.h"
#include "pkg/keyvalue/backend/fake/faulty.h"
#include "pkg/korvel/globalstate/cluster.h"
#include "pkg/korvel/kvclient/cluster/state.h"
#include "pkg/logging/capture.h"

namespace korvel::heartbeat {
namespace {

using namespace std::chrono_literals;

const base::Context kBg = base::Background();
// SetUp gives this id to the store client as its own node; the other ids stand for foreign nodes.
// kSentinel appears in no scenario, so an event for it can only come from
// ExpectQuietUntilSentinel.
const std::string kOwn = "00000000000000a1";
const std::string kB = "00000000000000b2";
const std::string kC = "00000000000000c3";
const std::string kD = "00000000000000d4";
const std::string kSentinel = "00000000000000ff";

// K(kB, "1") gives /ha/client/00000000000000b2/1/heartbeat. The two variable parts come back in
// events as NodeId and ClientId.
std::string K(const std::string& node, const std::string& client) {
  return "/ha/client/" + node + "/" + client + "/heartbeat";
}

// The client id is printed in quotes, so the empty id of a NotFound event stays visible in failure
// messages.
std::string Show(const EventRef& e) {
  if (!e) return "<absent>";
  return fmt::format("{{{} {} {:?} {}}}", Text(e->Status), e->NodeId, e->ClientId,
                     e->LastSeenGeneration);
}

// The next item of the events channel: an event, an absent event (failure), or nullopt when
// the channel is closed. The timeout only keeps a broken watcher from hanging the test.
std::optional<EventRef> Next(Watcher& w) {
  auto [ctx, cancel] = base::WithTimeout(kBg, 20s);
  auto v = w.Chan().Recv(ctx);
  // A timeout and a closed channel both yield no value; only the context's error tells them apart.
  // It must be read before cancel(), which would set that error itself.
  bool timedOut = ctx.Err() != nullptr && !v;
  cancel();
  EXPECT_FALSE(timedOut) << "no event within 20 s";
  return v;
}

// A closed channel or an absent event fails the test but still returns a default Event, so the
// caller can go on to its own comparisons without dereferencing nothing.
Event NextEvent(Watcher& w) {
  auto v = Next(w);
  EXPECT_TRUE(v.has_value() && v->has_value()) << (v ? Show(*v) : "<closed>");
  return v && *v ? **v : Event{};
}

// Each test gets a fixture of its own, and with it a new store whose generations begin at 1.
class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override { kv_->SetNode(kOwn, "10.0.0.1"); }

  // The tests look at keys and generations only, so the value is the same everywhere. A failed
  // ASSERT in these helpers leaves the helper, not the calling test.
  void Put(const std::string& key) { ASSERT_FALSE(kv_->Put(kBg, key, "hb")); }
  void Delete(const std::string& key) { ASSERT_FALSE(kv_->Delete(kBg, key)); }
  // An expiry takes a generation too: a put (1), an expiry (2) and another put leave the last key
  // with generation 3.
  void Expire(const std::string& key) { kv_->Expire(key); }

  // Registers nodes in the stored cluster state with the given host names.
  void Register(const std::vector<std::pair<std::string, std::string>>& nodes) {
    // The state is built from scratch on each call, so a second call must name the earlier nodes
    // again to keep them. Storing it takes one generation, and keys put afterwards count from
    // there.
    auto c = globalstate::NewCluster();
    for (const auto& [id, host] : nodes) {
      proto::Annotations a;
      a[std::string(proto::kAnnotationNodeHostname)] = host;
      c.Nodes[id] = globalstate::NewNodeBuilder().Annotations(a).Build();
    }
    ASSERT_FALSE(cluster::StoreState(kBg, *kv_, c));
  }

  // Puts a key of a node of its own and expects its Ok event next: every event the steps
  // before it caused has then been taken (and instrumented).
  void ExpectQuietUntilSentinel(Watcher& w) {
    // Events keep the order of the changes, so a stray one would arrive ahead of the sentinel and
    // fail the NodeId check. This needs a watcher of all nodes, and works once per watcher, since
    // putting the same key again is a refresh that sends no event.
    Put(K(kSentinel, "1"));
    Event e = NextEvent(w);
    EXPECT_EQ(e.NodeId, kSentinel) << "unexpected " << Show(e);
    EXPECT_EQ(e.Status, Ok);
  }

  // Captures for the whole test, so in tests that loop over cases the records of all cases add up.
  logging::CaptureForTest logs_;
  std::shared_ptr<keyvalue::fake::Client> kv_ = std::make_shared<keyvalue::fake::Client>();
};

// Runs a table of key histories for one node and checks both the events and the cache entry left
// at the end. A node has a primary key, which its events report, and at most one secondary that
// takes over when the primary goes.
TEST_F(WatcherTest, KeyChangesOfAllNodes) {
  enum Op { kPut, kDelete, kExpire };
  struct Step {
    Op op;
    std::string key;
  };
  struct Case {
    std::string name;
    std::vector<std::string> initial;  // put in order: generations 1, 2, ...
    std::vector<Step> steps;           // then one generation per step
    std::vector<Event> want;
    CacheEntry entry;  // kB's entry at the end
  };
  const CacheEntry gone;  // a deleted primary leaves an emptied entry
  // In the middle key case the puts take generations 1 to 3 and key 3 is the secondary. Putting
  // key 2 again takes generation 4 and makes it the secondary, so deleting key 1 sends Lost for
  // key 1 and then Ok for key 2 with generation 4. In the refresh case the second put takes
  // generation 2, yet Lost still reports 1.
  const std::vector<Case> cases = {
      {"appears", {}, {{kPut, K(kB, "1")}}, {{Ok, kB, "1", 1}}, {K(kB, "1"), Ok, "1", 1}},
      {"oldest key is primary, deletion hands over without NotFound",
       {K(kB, "1"), K(kB, "2")},
       {{kDelete, K(kB, "1")}},
       {{Ok, kB, "1", 1}, {Lost, kB, "1", 1}, {Ok, kB, "2", 2}},
       {K(kB, "2"), Ok, "2", 2}},
      {"expiry hands over",
       {K(kB, "1"), K(kB, "2")},
       {{kExpire, K(kB, "1")}},
       {{Ok, kB, "1", 1}, {Lost, kB, "1", 1}, {Ok, kB, "2", 2}},
       {K(kB, "2"), Ok, "2", 2}},
      {"middle key untracked until put again",
       {K(kB, "1"), K(kB, "2"), K(kB, "3")},
       {{kPut, K(kB, "2")}, {kDelete, K(kB, "1")}},
       {{Ok, kB, "1", 1}, {Lost, kB, "1", 1}, {Ok, kB, "2", 4}},
       {K(kB, "2"), Ok, "2", 4}},
      {"expiry without secondary, later deletion ignored, any key returns",
       {K(kB, "1")},
       {{kExpire, K(kB, "1")}, {kDelete, K(kB, "1")}, {kPut, K(kB, "7")}},
       {{Ok, kB, "1", 1}, {Lost, kB, "1", 1}, {Ok, kB, "7", 4}},
       {K(kB, "7"), Ok, "7", 4}},
      {"deletion without secondary",
       {K(kB, "1")},
       {{kDelete, K(kB, "1")}},
       {{Ok, kB, "1", 1}, {NotFound, kB, "", 0}},
       gone},
      {"refresh keeps the first generation",
       {K(kB, "1")},
       {{kPut, K(kB, "1")}, {kExpire, K(kB, "1")}},
       {{Ok, kB, "1", 1}, {Lost, kB, "1", 1}},
       {K(kB, "1"), Lost, "1", 1}},
      {"deleted secondary is forgotten",
       {K(kB, "1")},
       {{kPut, K(kB, "2")}, {kDelete, K(kB, "2")}, {kDelete, K(kB, "1")}},
       {{Ok, kB, "1", 1}, {NotFound, kB, "", 0}},
       gone},
      {"expired secondary is forgotten",
       {K(kB, "1"), K(kB, "2")},
       {{kExpire, K(kB, "2")}, {kExpire, K(kB, "1")}},
       {{Ok, kB, "1", 1}, {Lost, kB, "1", 1}},
       {K(kB, "1"), Lost, "1", 1}},
      {"a newer key replaces the secondary",
       {K(kB, "1"), K(kB, "2")},
       {{kPut, K(kB, "3")}, {kExpire, K(kB, "1")}},
       {{Ok, kB, "1", 1}, {Lost, kB, "1", 1}, {Ok, kB, "3", 3}},
       {K(kB, "3"), Ok, "3", 3}},
      {"keys of other layouts are ignored",
       {"/ha/client/" + kB + "/1/other", K(kB, "1")},
       {{kPut, "/ha/client/" + kB + "/a-b/heartbeat"}, {kPut, K(kB, "1") + "/x"}},
       {{Ok, kB, "1", 2}},
       {K(kB, "1"), Ok, "1", 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store restarts the generations at 1 and drops the keys of the previous case, its
    // sentinel included.
    kv_ = std::make_shared<keyvalue::fake::Client>();
    for (const auto& k : c.initial) Put(k);
    auto w = NewWatcher(kBg, kv_);
    ASSERT_FALSE(w->WatchAll());
    // All steps run before the first event is read, so the watcher must keep their order while its
    // reader lags behind.
    for (const auto& s : c.steps) {
      if (s.op == kPut) Put(s.key);
      if (s.op == kDelete) Delete(s.key);
      if (s.op == kExpire) Expire(s.key);
    }
    for (const auto& want : c.want) {
      Event got = NextEvent(*w);
      EXPECT_EQ(got, want) << Show(got) << " want " << Show(want);
    }
    ExpectQuietUntilSentinel(*w);
    // Read only after the sentinel's event, which shows that the earlier steps have been handled,
    // including those that send no event, such as the deletion of a secondary.
    auto entry = w->GetCacheEntry(kB);
    ASSERT_TRUE(entry);
    EXPECT_EQ(*entry, c.entry) << entry->Key << " " << Text(entry->Status);
    w->Close();
  }
  // All three come from the last case: one key from its initial state and two from its steps.
  EXPECT_EQ(logs_.Find("key has invalid format, ignoring it").size(), 3u);
  EXPECT_EQ(logs_.Find("event for a heartbeat key, which is not used for node").size(), 1u);
}

TEST_F(WatcherTest, CacheHoldsPrimaryAndSecondary) {
  Put(K(kB, "1"));
  Put(K(kB, "2"));
  Put(K(kC, "5"));
  auto w = NewWatcher(kBg, kv_);
  ASSERT_FALSE(w->WithoutInitialEvents().WatchAll());
  ExpectQuietUntilSentinel(*w);  // the held-back initial events are not sent
  auto cache = w->GetCache();
  // The third node is the sentinel, which the check above has just put.
  ASSERT_EQ(cache.size(), 3u);
  // The generations follow the three puts: 1 and 2 for the keys of kB, 3 for the key of kC.
  CacheEntry b(K(kB, "1"), Ok, "1", 1);
  b.Secondary = std::make_unique<CacheEntry>(K(kB, "2"), Ok, "2", 2);
  EXPECT_EQ(cache.at(kB), b);
  EXPECT_EQ(cache.at(kC), CacheEntry(K(kC, "5"), Ok, "5", 3));
  EXPECT_FALSE(w->GetCacheEntry(kD));
  w->Close();
}

// Follows only the own node's key through absence, appearance, expiry and a new client id, with
// and without initial events.
TEST_F(WatcherTest, OwnNodeAppearsExpiresAndReturns) {
  for (bool initialEvents : {true, false}) {
    SCOPED_TRACE(initialEvents);
    kv_ = std::make_shared<keyvalue::fake::Client>();
    // SetUp gave the own node id to the first store only, and Watch needs it to know which key to
    // follow.
    kv_->SetNode(kOwn, "10.0.0.1");
    auto w = NewWatcher(kBg, kv_);
    if (!initialEvents) w->WithoutInitialEvents();
    ASSERT_FALSE(w->Watch());
    // A missing own key is reported in both modes; WithoutInitialEvents does not hold back this
    // NotFound.
    EXPECT_EQ(NextEvent(*w), (Event{NotFound, kOwn, "", 0}));
    // It still takes generation 1, so the own key gets 2, its expiry takes 3 and the next key gets
    // 4.
    Put(K(kB, "9"));  // another node's key: outside the watch
    Put(K(kOwn, "5"));
    EXPECT_EQ(NextEvent(*w), (Event{Ok, kOwn, "5", 2}));
    Expire(K(kOwn, "5"));
    EXPECT_EQ(NextEvent(*w), (Event{Lost, kOwn, "5", 2}));
    Put(K(kOwn, "6"));
    EXPECT_EQ(NextEvent(*w), (Event{Ok, kOwn, "6", 4}));
    w->Close();
  }
  // One record for each of the two passes.
  EXPECT_EQ(logs_.Find("local node heartbeat is not found").size(), 2u);
}

// The key exists at the start, so its Ok event is held back and the first event seen is that of
// the deletion. Unlike a key missing from the start, a later deletion does not log that the local
// heartbeat is not found.
TEST_F(WatcherTest, OwnNodeInitialEventHeldBack) {
  Put(K(kOwn, "5"));
  auto w = NewWatcher(kBg, kv_);
  ASSERT_FALSE(w->WithoutInitialEvents().Watch());
  Delete(K(kOwn, "5"));
  EXPECT_EQ(NextEvent(*w), (Event{NotFound, kOwn, "", 0}));
  w->Close();
  EXPECT_FALSE(logs_.Has("local node heartbeat is not found"));
}

// Ends a running watch in four ways and checks what the consumer sees. A store failure sends an
// absent event before the channel closes; a cancellation or a deadline just closes it.
TEST_F(WatcherTest, EndsOfTheWatch) {
  struct Case {
    std::string name;
    base::Error watchError;  // null: the caller's context is cancelled
    bool absentEvent;
  };
  const Case cases[] = {
      {"store failure", base::New("qel error 70: connection lost"), true},
      {"watch cancelled", base::Canceled, false},
      {"watch deadline", base::DeadlineExceeded, false},
      {"caller cancelled", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Wraps the shared store, so keys written through kv_ reach the watcher while an injected
    // error ends only the watch made through the wrapper.
    auto faulty = std::make_shared<keyvalue::fake::Faulty>(kv_);
    Put(K(kOwn, "5"));
    auto [ctx, cancel] = base::WithCancel(kBg);
    auto w = NewWatcher(ctx, faulty);
    ASSERT_FALSE(w->Watch());
    // The store is kept from case to case and each case puts the key again, so its generation
    // grows; it is read back instead of being written as a number.
    auto item = kv_->Get(kBg, K(kOwn, "5"));
    ASSERT_TRUE(item && item->Kvs.size() == 1);
    EXPECT_EQ(NextEvent(*w), (Event{Ok, kOwn, "5", item->Kvs[0].Generation}));
    if (c.watchError) {
      faulty->InjectWatchError(c.watchError);
    } else {
      cancel();
    }
    auto v = Next(*w);
    if (c.absentEvent) {
      ASSERT_TRUE(v.has_value());
      EXPECT_FALSE(v->has_value()) << Show(*v);
      v = Next(*w);
    }
    EXPECT_FALSE(v.has_value()) << "want a closed channel";
    EXPECT_TRUE(w->Done().Recv(kBg) == std::nullopt && w->Done().Drained());
    // Once the watch has ended the cache reads as empty, so no status that is no longer kept up to
    // date can be taken for a current one.
    EXPECT_TRUE(w->GetCache().empty());
    EXPECT_FALSE(w->GetCacheEntry(kOwn));
    w->Close();
    cancel();
  }
  EXPECT_EQ(logs_.Find("exiting since key watcher is cancelled").size(), 2u);
}

TEST_F(WatcherTest, CloseStopsAndEmptiesTheCache) {
  Put(K(kB, "1"));
  auto w = NewWatcher(kBg, kv_);
  ASSERT_FALSE(w->WatchAll());
  EXPECT_EQ(NextEvent(*w), (Event{Ok, kB, "1", 1}));
  EXPECT_TRUE(w->GetCacheEntry(kB));
  w->Close();
  // Checked without waiting: Close must not return before the watcher's task has ended.
  EXPECT_TRUE(w->Done().Drained());
  // The channel closes without an absent event, because a requested stop is not a failure.
  EXPECT_FALSE(Next(*w).has_value());
  EXPECT_TRUE(w->GetCache().empty());
  EXPECT_FALSE(w->GetCacheEntry(kB));
  w->Close();  // a second close returns at once
  auto never = NewWatcher(kBg, kv_);
  never->Close();  // never started: returns at once
}

TEST_F(WatcherTest, CloseWhileTheConsumerIsAway) {
  Put(K(kB, "1"));
  auto w = NewWatcher(kBg, kv_);
  ASSERT_FALSE(w->WatchAll());  // the initial event waits for a reader that never comes
  // Close has to release the pending send; if it waited for a reader first, this test would hang.
  w->Close();
  EXPECT_TRUE(w->Done().Drained());
}

TEST(WatcherDeathTest, StartedTwice) {
  // The watcher runs beside the test, and forking a process with several threads is unreliable.
  // This style runs the test binary anew for each death check.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto kv = std::make_shared<keyvalue::fake::Client>();
  auto w = NewWatcher(kBg, kv);
  ASSERT_FALSE(w->WatchAll());
  EXPECT_DEATH(w->WatchAll(), "already started");
  w->Close();
  // Closing does not make a watcher startable again, and Watch and WatchAll count as the same
  // start.
  EXPECT_DEATH(w->Watch(), "already started");
}

// A store whose watchers fail at the initial read, so a start breaks before any change can be
// watched.
class FailingReads : public keyvalue::fake::Faulty {
 public:
  using Faulty::Faulty;
  std::unique_ptr<keyvalue::Watcher> NewWatcher(const base::Context&) override {
    struct failing : keyvalue::Watcher {
      void Close() override {}
      base::Result<keyvalue::GetAndWatchResult> GetAndWatch(std::string_view,
                                                            const keyvalue::KVOptions&) override {
        return base::Unexpected(base::New("qel error 9: timed out"));
      }
      base::Chan<keyvalue::KeyWatchEvent> Watch(std::string_view,
                                                const keyvalue::KVOptions&) override {
        // Only completes the interface: after the failed read above, the start gives up.
        return {};
      }
    };
    return std::make_unique<failing>();
  }
};

// Checks two starts that fail at different reads: the initial state of the heartbeat keys, and the
// stored cluster state. The caller gets the store's own error in both.
TEST_F(WatcherTest, StartFailures) {
  auto reads = std::make_shared<FailingReads>(kv_);
  auto w1 = NewWatcher(kBg, reads);
  auto err = w1->WatchAll();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "qel error 9: timed out");
  auto rec = logs_.Find("cannot get initial state due to an error in the key-value store client");
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0].Find("error")->Text(), "qel error 9: timed out");
  // WatchAll reads the common prefix of all nodes' keys, so the record names that prefix and not a
  // single heartbeat key.
  EXPECT_EQ(rec[0].Find("key")->Text(), "/ha/client");

  auto faulty = std::make_shared<keyvalue::fake::Faulty>(kv_);
  auto stateErr = base::New("qel error 2: no quorum");
  faulty->Inject(keyvalue::fake::Faulty::Op::Get,
                 {.err = stateErr, .key = "/ha/korvel/master/state"});
  auto w2 = NewWatcher(kBg, faulty);
  EXPECT_EQ(w2->Watch(), stateErr);
  // Covers both watchers: neither failed start may have logged that it started.
  EXPECT_FALSE(logs_.Has("start"));
}

// The series of one metric for the given nodes, sorted.
std::vector<std::string> Series(prometheus::Registry& reg, const std::string& metric,
                                const std::vector<std::string>& nodes) {
  std::vector<std::string> out;
  for (const auto& l : base::Split(prometheus::TextSerializer().Serialize(reg.Collect()), "\n")) {
    // The brace ends the name, so a longer metric name with the same beginning does not match, and
    // the help and type lines, which begin with a hash sign, drop out as well.
    if (!base::HasPrefix(l, metric + "{")) continue;
    for (const auto& n : nodes) {
      if (l.find("client_node=\"" + n + "\"") != std::string::npos) out.push_back(l);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Gives each test its own registry, so the counts start at zero and stay apart from the
// process-wide metrics. reg_ is declared first because metrics_ is built from it.
class InstrumentedTest : public WatcherTest {
 protected:
  std::shared_ptr<prometheus::Registry> reg_ =
      std::make_shared<prometheus::Registry>(prometheus::Registry::InsertBehavior::Throw);
  instrumentation::Metrics metrics_{reg_};
};

TEST_F(InstrumentedTest, LivenessSeriesWithHostNames) {
  Register({{kB, "hb"}});
  Put(K(kB, "1"));
  auto w = NewWatcher(kBg, kv_);
  ASSERT_FALSE(w->InstrumentForTest(metrics_).WithoutInitialEvents().WatchAll());
  Expire(K(kB, "1"));
  EXPECT_EQ(NextEvent(*w), (Event{Lost, kB, "1", 2}));  // generation 1 is the state
  Register({{kB, "hb"}, {kC, "hc"}});                   // a node the watcher's copy lacks: reloaded
  Put(K(kC, "1"));
  EXPECT_EQ(NextEvent(*w).NodeId, kC);
  Put(K(kD, "1"));  // not registered: no host name
  EXPECT_EQ(NextEvent(*w).NodeId, kD);
  Delete(K(kD, "1"));
  EXPECT_EQ(NextEvent(*w).Status, NotFound);
  // The sentinel's event also shows that the NotFound of kD has been counted before the series are
  // read.
  ExpectQuietUntilSentinel(*w);
  const std::vector<std::string> nodes = {kB, kC, kD};
  // An expired key leaves kB at 1, while the deletion of its key takes kD to 0.
  EXPECT_EQ(Series(*reg_, "korvel_node_online", nodes),
            (std::vector<std::string>{
                "korvel_node_online{client_node=\"00000000000000b2\",hostname=\"hb\"} 1",
                "korvel_node_online{client_node=\"00000000000000c3\",hostname=\"hc\"} 1",
                "korvel_node_online{client_node=\"00000000000000d4\",hostname=\"\"} 0",
            }));
  // Only kB appears, since the deletion of kD's key is not an expiration.
  EXPECT_EQ(Series(*reg_, "korvel_heartbeat_expirations_total", nodes),
            (std::vector<std::string>{
                "korvel_heartbeat_expirations_total{client_node=\"00000000000000b2\","
                "hostname=\"hb\"} 1",
            }));
  w->Close();
}

TEST_F(InstrumentedTest, OwnNodeNotFoundIsNotCounted) {
  auto w = NewWatcher(kBg, kv_);
  ASSERT_FALSE(w->InstrumentForTest(metrics_).Watch());
  EXPECT_EQ(NextEvent(*w).Status, NotFound);
  // Stored after the watcher has started, so the host name must be picked up when the key appears.
  Register({{kOwn, "ha"}});
  Put(K(kOwn, "3"));
  EXPECT_EQ(NextEvent(*w).Status, Ok);
  Expire(K(kOwn, "3"));
  EXPECT_EQ(NextEvent(*w).Status, Lost);  // sent only once the Ok event was counted
  w->Close();
  // Series differ by host name as well, so a counted NotFound would show here as a second line,
  // with an empty host name and the value 0.
  EXPECT_EQ(Series(*reg_, "korvel_node_online", {kOwn}),
            (std::vector<std::string>{
                "korvel_node_online{client_node=\"00000000000000a1\",hostname=\"ha\"} 1",
            }));
}

// Reads the cache from three threads while the watcher's task fills it, so that missing locking
// can show up, above all under a race detector.
TEST_F(WatcherTest, CacheReadersBesideTheTask) {
  auto w = NewWatcher(kBg, kv_);
  ASSERT_FALSE(w->WatchAll());
  std::atomic<bool> done{false};
  std::vector<std::jthread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!done.load()) {
        for (const auto& [id, e] : w->GetCache()) EXPECT_EQ(e.Status, Ok) << id;
        (void)w->GetCacheEntry(kB);
      }
    });
  }
  const int n = 40;
  // node(1) is 0000000000001001. The loops count from 1, so that i is also the generation of the
  // i-th put.
  auto node = [](int i) { return fmt::format("{:016x}", 0x1000 + i); };
  for (int i = 1; i <= n; ++i) Put(K(node(i), "1"));
  for (int i = 1; i <= n; ++i) EXPECT_EQ(NextEvent(*w), (Event{Ok, node(i), "1", uint64_t(i)}));
  // Must come before clear(), which joins the readers: they watch only this flag and would
  // otherwise never end.
  done = true;
  readers.clear();
  EXPECT_EQ(w->GetCache().size(), size_t(n));
  w->Close();
}

}  // namespace
}  // namespace korvel::heartbeat
