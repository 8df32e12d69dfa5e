/*
 * Drives watches and paged reads against a simulated cluster whose clock, faults and page size the
 * tests set, then checks the responses on the channel and the requests that were sent.
 * BlockUntilHeld and BlockUntilTimerAt keep a test in step with the watch's thread: they wait
 * until the request or timer that the next write or clock step should meet is in place. The
 * snapshot operations are checked from tables, without a cluster.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "marlox-core/kvstore/internal.h"
#include "marlox-core/kvstore/kv_test_util.h"

namespace korvel::kvstore {
namespace {

using namespace std::chrono_literals;

// The next response, within a deadline so that a hang fails.
std::optional<WatchResponse> Next(const WatchChan& ch) {
  // None stands for a closed channel as well as for a passed deadline, which is set without
  // fx.clock.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 30s);
  auto r = ch.Recv(ctx);
  cancel();
  return r;
}

std::string Keys(const std::vector<KV>& kvs) {
  std::string s;
  // Flags follow the key after a slash, so b with flags 5 prints as b/5, and each entry ends in a
  // space.
  for (const auto& kv : kvs) s += kv.Key + (kv.Flags ? fmt::format("/{}", kv.Flags) : "") + " ";
  return s;
}

class WatchTest : public KvTest {
 protected:
  // Runs fn once, on the engine's thread, when the first WATCH request arrives.
  void OnFirstWatch(std::function<void()> fn) {
    // The flag is shared through a pointer because a std::function may be copied, and each copy
    // must see that fn has run.
    fx.cluster->SetWireTap([this, fn, done = std::make_shared<bool>(false)](
                               const std::string& raw) {
      auto r = sim::Parse(raw);
      {
        std::lock_guard<std::mutex> l(mu);
        sent.push_back(r ? *r : sim::Request{});
      }
      if (r && r->op == sim::kWatch && !*done) {
        *done = true;
        fn();
      }
    });
  }
  uint64_t Requests() { return Sent().size(); }
};

TEST_F(WatchTest, StopGivesACleanEnd) {
  auto [ch, stop] = kv->Watch(bg, "k/", {WithPrefix()});
  // Waits until the engine holds the WATCH request, so that the write answers it.
  fx.cluster->BlockUntilHeld(1);
  fx.cluster->Put("k/a", "1");
  auto r = Next(ch);
  ASSERT_TRUE(r);
  EXPECT_EQ(Keys(r->KVs), "k/a ");
  stop();
  // A second stop must change nothing: a single final response follows, then the closed channel.
  stop();
  auto fin = Next(ch);
  ASSERT_TRUE(fin);
  EXPECT_TRUE(fin->Closed);
  EXPECT_FALSE(fin->Error);
  EXPECT_FALSE(Next(ch));
}

TEST_F(WatchTest, CancelledCallerGivesItsError) {
  auto [ctx, cancel] = base::WithCancel(bg);
  auto [ch, stop] = kv->Watch(ctx, "k");
  fx.cluster->BlockUntilHeld(1);
  cancel();
  auto fin = Next(ch);
  ASSERT_TRUE(fin);
  EXPECT_TRUE(fin->Closed);
  EXPECT_TRUE(base::Is(fin->Error, base::Canceled));
}

TEST_F(WatchTest, FailedFirstReadIsTheFinalResponse) {
  fx.cluster->AddFault(sim::Fault{.code = 12, .op = sim::kRange, .count = 1});
  auto [ch, stop] = kv->Watch(bg, "k");
  // Watch returns only after the failed read has left its final response in the channel, and no
  // WATCH request goes out.
  auto fin = Next(ch);
  ASSERT_TRUE(fin);
  EXPECT_TRUE(fin->Closed);
  EXPECT_EQ(Code(fin->Error), 12u);
  EXPECT_TRUE(SentOp(sim::kWatch).empty());
}

TEST_F(WatchTest, FinalResponseIsDroppedWhenTheChannelStaysFull) {
  auto [ch, stop] = kv->Watch(bg, "k/", {WithPrefix()});
  fx.cluster->BlockUntilHeld(1);
  fx.cluster->Put("k/a", "1");
  fx.cluster->BlockUntilHeld(1);  // delivered, and the next request waits
  stop();
  // The channel still holds the k/a response, so the final offer waits on its 250 ms timer. The
  // clock may move only once that timer is set, or the advance would come too early to end it.
  fx.clock.BlockUntilTimerAt(fx.clock.Now() + 250ms);
  fx.clock.Advance(250ms);
  EXPECT_FALSE(kv->Close(bg));  // waits for the watch's end
  auto r = Next(ch);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Closed);
  EXPECT_FALSE(Next(ch));  // closed without the final response
}

TEST_F(WatchTest, IdleWatchRepeatsItsGeneration) {
  auto [ch, stop] = kv->Watch(bg, "k/", {WithPrefix()});
  fx.cluster->BlockUntilHeld(1);
  uint64_t n = Requests();
  fx.clock.Advance(30s);  // the engine answers 13
  fx.cluster->BlockUntilRequests(n + 1);
  fx.cluster->BlockUntilHeld(1);
  auto w = SentOp(sim::kWatch);
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].storgen, w[1].storgen);
  EXPECT_FALSE(ch.TryRecv());
  stop();
}

TEST_F(WatchTest, GenerationMismatchResynchronisesOnce) {
  fx.cluster->Put("k/a", "a", 100);
  fx.cluster->Put("k/b", "b");
  fx.cluster->Put("k/c", "c");
  auto a = fx.cluster->Get("k/a")->generation, b = fx.cluster->Get("k/b")->generation;
  fx.cluster->AddFault(sim::Fault{.code = 203, .op = sim::kWatch, .count = 1});
  // While the first WATCH is on its way: a write, then deletions of older items.
  OnFirstWatch([&] {
    fx.cluster->Put("k/d", "d");
    fx.cluster->Delete("k/b");
    fx.cluster->Delete("k/a");
  });
  auto [ch, stop] = kv->Watch(bg, "k/", {WithPrefix()});
  auto r = Next(ch);
  ASSERT_TRUE(r);
  uint64_t fresh = fx.cluster->Generation();
  EXPECT_EQ(r->StorageGeneration, fresh);
  // The first read saw a, b and c, the re-read c and d. The unchanged c is left out, and the order
  // is by generation, with the deletions keeping their old ones.
  ASSERT_EQ(r->KVs.size(), 3u);
  // k/a was written with a time-to-live, so its deletion carries the expiry flag as well.
  EXPECT_EQ(r->KVs[0], (KV{"k/a", "a", a, ItemFlagDeleted | ItemFlagExpired, 100s}));
  EXPECT_EQ(r->KVs[1], (KV{"k/b", "b", b, ItemFlagDeleted, {}}));
  EXPECT_EQ(r->KVs[2].Key, "k/d");
  // The next request resumes from the fresh read; the deletions do not come again.
  fx.cluster->BlockUntilHeld(1);
  EXPECT_EQ(SentOp(sim::kWatch).back().storgen, fresh);
  fx.cluster->Put("k/e", "e");
  auto next = Next(ch);
  ASSERT_TRUE(next);
  EXPECT_EQ(Keys(next->KVs), "k/e ");
  stop();
}

TEST_F(WatchTest, BackOffDoublesUpToTenSecondsAndResets) {
  std::atomic<int> handled{0};
  auto handler = [&](base::Error) -> base::Error {
    ++handled;
    return nullptr;
  };
  constexpr int kFailures = 12;
  fx.cluster->AddFault(sim::Fault{.code = 9000, .op = sim::kWatch, .count = kFailures});
  auto [ch, stop] = kv->Watch(bg, "k/", {WithPrefix(), WithErrorHandler(handler)});
  base::Duration wait = 10ms;
  // Twelve waits: the first ten double from 10 ms to 5.12 s, then come two of 10 s, since 10.24 s
  // is over the limit.
  for (int i = 0; i < kFailures; ++i) {
    SCOPED_TRACE(i);
    fx.clock.BlockUntilTimerAt(fx.clock.Now() + wait);
    fx.clock.Advance(wait);
    wait = std::min<base::Duration>(wait * 2, 10s);
  }
  EXPECT_EQ(handled, kFailures);
  EXPECT_EQ(wait, 10s);
  // A success, then one more failure: the wait is 10 ms again.
  fx.cluster->Put("k/x", "1");
  ASSERT_TRUE(Next(ch));
  fx.cluster->BlockUntilHeld(1);
  // The held request is answered by k/y first, so the fault meets the one after it, and a wait of
  // 10 ms shows that the success reset the back-off.
  fx.cluster->AddFault(sim::Fault{.code = 9000, .op = sim::kWatch, .count = 1});
  fx.cluster->Put("k/y", "1");
  ASSERT_TRUE(Next(ch));
  fx.clock.BlockUntilTimerAt(fx.clock.Now() + 10ms);
  stop();
  auto fin = Next(ch);
  ASSERT_TRUE(fin && fin->Closed);
  EXPECT_FALSE(fin->Error);
}

TEST_F(WatchTest, ErrorsEndTheWatch) {
  struct Case {
    const char* name;
    OpOpts opts;
    uint32_t code;
  };
  auto ignore = [](base::Error) -> base::Error { return nullptr; };
  auto passOn = [](base::Error e) -> base::Error { return e; };
  auto allocFailed = [] { return qel_io::qelerr::Make(1); };
  const Case cases[] = {
      {"no handler", {}, 9000},
      {"handler passes it on", {WithErrorHandler(passOn)}, 9000},
      {"code 1 even with a handler",
       {WithErrorHandler(ignore), WithWatchBeforeNewIterForTest(allocFailed)}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Code 1 comes from the hook between iterations instead of the engine. The hook runs only
    // after a request that did not fail, so that case needs a write to complete one.
    if (c.code != 1) fx.cluster->AddFault(sim::Fault{.code = c.code, .op = sim::kWatch});
    auto [ch, stop] = kv->Watch(bg, "k/", with(c.opts, {WithPrefix()}));
    if (c.code == 1) fx.cluster->Put("k/now", c.name);  // one iteration, then the hook
    auto r = Next(ch);
    ASSERT_TRUE(r);
    if (!r->Closed) r = Next(ch);
    ASSERT_TRUE(r && r->Closed);
    EXPECT_EQ(Code(r->Error), c.code);
  }
}

TEST_F(WatchTest, OnePageIsOneGetAndNoWatch) {
  fx.cluster->Put("k/a", "1");
  auto r = kv->GetFull(bg, "k/", {WithPrefix()});
  ASSERT_TRUE(r);
  EXPECT_EQ(Keys(r->KVs), "k/a ");
  EXPECT_EQ(r->StorageGeneration, fx.cluster->Generation());
  EXPECT_EQ(Sent().size(), 1u);
  EXPECT_EQ(Sent()[0].op, sim::kRange);
}

TEST_F(WatchTest, PagedReadIsConsistent) {
  for (const char* k : {"k/a", "k/b", "k/c", "k/d", "k/e", "k/f"}) fx.cluster->Put(k, "old");
  fx.cluster->SetPageSize(2);
  // While page 3 is read, k/a changes and k/b goes; during the catch-up, k/z is written.
  fx.cluster->SetBeforePage([&](std::string_view start, bool continued) {
    // The pages are a b, c d and e f. Both changes touch page 1, which has been read already, so
    // only the catch-up watch can bring them into the result.
    if (continued && start == "k/d") {
      fx.cluster->Put("k/a", "new");
      fx.cluster->Delete("k/b");
    }
  });
  uint64_t late = 0;
  OnFirstWatch([&] { late = fx.cluster->Put("k/z", "late"); });
  auto r = kv->GetFullAndWatch(bg, "k/", {WithPrefix()});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(Keys(r->Response.KVs), "k/a k/c k/d k/e k/f ");
  EXPECT_EQ(r->Response.KVs[0].Value, "new");
  // k/z was written after the last page, so it stays out of the result and is the first item of
  // the returned watch.
  EXPECT_LT(r->Response.StorageGeneration, late);
  auto first = Next(r->Chan);
  ASSERT_TRUE(first);
  ASSERT_FALSE(first->KVs.empty());
  EXPECT_EQ(first->KVs[0].Key, "k/z");
  EXPECT_EQ(first->KVs[0].Generation, late);
  r->Stop();
  // The read itself: three pages, the later two continued from the last key.
  auto gets = SentOp(sim::kRange);
  ASSERT_EQ(gets.size(), 3u);
  EXPECT_EQ(gets[1].flags, FlagContinue);
  EXPECT_EQ(gets[1].items[0].key, "k/b");
  EXPECT_EQ(gets[2].items[0].key, "k/d");
  EXPECT_EQ(SentOp(sim::kWatch).front().flags, FlagNoWait);
}

TEST(Snapshot, Update) {
  auto snap = [] {
    return GetResponse{9, {KV{"b", "1", 5}, KV{"d", "1", 7}}, false};
  };
  struct Case {
    const char* name;
    KV item;
    std::string keys;
    std::string bValue;
  };
  // The base has b at 5 and d at 7. A value replaces b only if newer, a deletion removes it at an
  // equal generation too; an empty bValue means b is gone.
  const Case cases[] = {
      {"same generation", KV{"b", "2", 5}, "b d ", "1"},
      {"older", KV{"b", "2", 4}, "b d ", "1"},
      {"newer", KV{"b", "2", 6}, "b d ", "2"},
      {"new key in order", KV{"c", "2", 8}, "b c d ", "1"},
      {"first key", KV{"a", "2", 8}, "a b d ", "1"},
      {"deleted", KV{"b", "1", 6, ItemFlagDeleted}, "d ", ""},
      {"deleted, diff-made", KV{"b", "1", 5, ItemFlagDeleted}, "d ", ""},
      {"expired, stale", KV{"b", "1", 4, ItemFlagDeleted | ItemFlagExpired}, "b d ", "1"},
      {"deleted, unknown key", KV{"c", "", 8, ItemFlagDeleted}, "b d ", "1"},
  };
  for (const auto& c : cases) {
    GetResponse s = snap();
    s.update(c.item);
    EXPECT_EQ(Keys(s.KVs), c.keys) << c.name;
    auto b = std::find_if(s.KVs.begin(), s.KVs.end(), [](const KV& kv) { return kv.Key == "b"; });
    EXPECT_EQ(b == s.KVs.end() ? "" : b->Value, c.bValue) << c.name;
  }
}

TEST(Snapshot, Diff) {
  const GetResponse older{10, {KV{"a", "1", 3}, KV{"b", "1", 4, 0, 5s}, KV{"c", "1", 5}}, false};
  struct Case {
    const char* name;
    GetResponse newer;
    std::string changes;
    uint64_t lastGen;
  };
  // lastGen is the generation of the last change, 0 where there is none. In the last case b has a
  // time-to-live and gets both flags, and c, the last deletion, is raised from 5 to 20.
  const Case cases[] = {
      {"equal", older, "", 0},
      {"changed and new, by generation",
       GetResponse{20, {KV{"a", "2", 12}, KV{"b", "1", 4, 0, 5s}, KV{"c", "1", 5}, KV{"d", "", 11}},
                   false},
       "d a ", 12},
      {"deleted, with expiry for a time-to-live",
       GetResponse{20, {KV{"a", "1", 3}}, false}, "b/5 c/4 ", 20},
  };
  for (const auto& c : cases) {
    auto d = older.diff(&c.newer);
    EXPECT_EQ(Keys(d), c.changes) << c.name;
    if (!d.empty()) {
      EXPECT_EQ(d.back().Generation, c.lastGen) << c.name;
    }
  }
  EXPECT_TRUE(older.diff(nullptr).empty());
  GetResponse empty;
  // Against an empty snapshot each item counts as new, and b's time-to-live alone adds no flag.
  EXPECT_EQ(Keys(empty.diff(&older)), "a b c ");
  GetResponse copy = older.copy();
  copy.KVs[0].Value = "changed";
  EXPECT_EQ(older.KVs[0].Value, "1");
}

TEST_F(WatchTest, CloseStopsWatches) {
  EXPECT_FALSE(kv->Close(bg));  // none running
  auto [ch, stop] = kv->Watch(bg, "k");
  fx.cluster->BlockUntilHeld(1);
  auto [cancelled, cancel] = base::WithCancel(bg);
  cancel();
  // With its context already cancelled, Close cancels the watch but returns without waiting; the
  // second Close waits for the end.
  EXPECT_TRUE(base::Is(kv->Close(cancelled), base::Canceled));
  EXPECT_FALSE(kv->Close(bg));
  auto fin = Next(ch);
  ASSERT_TRUE(fin && fin->Closed);
  EXPECT_FALSE(fin->Error);
}

TEST_F(WatchTest, CloseDuringANestedCatchUpEnds) {
  for (const char* k : {"k/a", "k/b", "k/c"}) fx.cluster->Put(k, "v");
  fx.cluster->SetPageSize(1);
  // With one key to a page, the first read takes pages 1 to 3. Its catch-up watch sends the first
  // WATCH, gets the 203 and re-reads pages 4 to 6.
  fx.cluster->AddFault(sim::Fault{.code = 203, .op = sim::kWatch, .count = 1});
  std::jthread closer;
  // The resynchronising re-read pages; Close begins after its last page, as the catch-up
  // watch is about to register.
  std::atomic<int> pages{0};
  auto [ch, stop] = kv->Watch(
      bg, "k/", {WithPrefix(), WithGetFullBeforeNewIterForTest([&]() -> base::Error {
                   // Needs a thread of its own: Close waits for the very watch whose thread runs
                   // this hook, so a direct call would never return.
                   if (++pages == 6) closer = std::jthread([&] { EXPECT_FALSE(kv->Close(bg)); });
                   return nullptr;
                 })});
  for (;;) {
    auto r = Next(ch);
    ASSERT_TRUE(r);
    if (r->Closed) break;
  }
  EXPECT_GE(pages, 6);
  if (closer.joinable()) closer.join();
}

TEST_F(WatchTest, ManyWatchesAndWritersThenClose) {
  constexpr int kWatches = 6, kWriters = 3, kWrites = 30;
  // Has room for one note from each watch, so no reader blocks in Send.
  base::Chan<base::Unit> sawLast(kWatches);
  std::vector<std::jthread> readers;
  for (int i = 0; i < kWatches; ++i) {
    auto [ch, stop] = kv->Watch(bg, "k/", {WithPrefix()});
    // ch is copied because the binding ends with this loop pass while the reader runs on.
    readers.emplace_back([&, ch = ch] {
      bool seen = false;
      while (auto r = Next(ch)) {
        if (r->Closed) break;
        for (const auto& item : r->KVs) {
          if (item.Key == "k/last" && !seen) {
            seen = true;
            sawLast.Send(base::Unit{});
          }
        }
      }
    });
  }
  {
    // The end of this block joins the writers, so k/last is written after all 90 other writes.
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        for (int i = 0; i < kWrites; ++i) {
          EXPECT_TRUE(kv->Put(bg, fmt::format("k/{}/{}", w, i), "v"));
        }
      });
    }
  }
  EXPECT_TRUE(kv->Put(bg, "k/last", "v"));
  // Close comes only after each watch saw k/last; it then ends the watches, which lets the readers
  // finish.
  for (int i = 0; i < kWatches; ++i) ASSERT_TRUE(sawLast.Recv());
  EXPECT_FALSE(kv->Close(bg));
}

TEST(WatchDeathTest, StorageGenerationIsRefused) {
  // This style runs the statement in a freshly started copy of the test program, which suits a
  // process with several threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  sim::testing::ClusterFixture fx("watch-death");
  sim::testing::Node n(fx.name, fx.clock);
  auto kv = Client::NewClient(n.client.get(), fx.clock);
  EXPECT_DEATH(kv->Watch(base::Background(), "k", {WithStorageGeneration(3)}),
               "kv: can't use WithStorageGeneration with Watch\\(\\)");
}

}  // namespace
}  // namespace korvel::kvstore
