/*
 * Exercises the in-memory client through its public calls, with real threads and real channels.
 * The store tests fix the generation arithmetic: a write that takes effect moves the store on by
 * one, a refused one leaves it alone, and expected values such as "/k@4" are counted from an empty
 * store. The watch and membership tests then read events back in that same notation, often adding
 * a later write as a marker that shows nothing else came before it. The concurrency tests run
 * writers against readers that are late, gone or absent, and close watchers and client in
 * different orders. Each test makes its own Client, so generations never carry over.
 */
#include "pkg/keyvalue/backend/fake/client.h"
#include "pkg/keyvalue/backend/fake/watch_checks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace korvel::keyvalue::fake {
namespace {

using namespace std::chrono_literals;

// Never canceled and without a deadline, so a call made with it can only fail for reasons of the
// store itself.
const base::Context kBg = base::Background();

// Sets the operation's StorageGeneration directly; the catch-up tests pass it to Watch as the
// generation after which past changes are wanted.
KVOption WithStorageGeneration(uint64_t g) {
  return [g](KVOperation& op) { op.StorageGeneration = g; };
}

// The next event; fails the test instead of hanging when none comes.
KeyWatchEvent Next(const base::Chan<KeyWatchEvent>& ch) { return NextEvent(ch); }

// "type key@generation" for compact comparisons.
std::string Show(const KeyWatchEvent& ev) {
  // An event may come without an item; its type alone is then the text, which keeps a failed
  // comparison readable instead of dereferencing nothing.
  if (!ev.KV) return std::string(Text(ev.Type));
  return fmt::format("{} {}@{}", Text(ev.Type), ev.KV->Key, ev.KV->Generation);
}

// Reads exactly n events and blocks for each. An extra event after the n-th goes unnoticed here,
// so tests that must rule one out write a marker or read on.
std::vector<std::string> NextN(const base::Chan<KeyWatchEvent>& ch, size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) out.push_back(Show(Next(ch)));
  return out;
}

// Key "" without WithPrefix names no item the tests write; the call is made only for the store
// generation, which a result carries even when it is empty.
uint64_t Gen(Client& c) { return c.Get(kBg, "").value().Generation; }

// Follows one store through seven changes: /k at 1 and 2, /a at 3, /b at 4, /c at 5, the deletion
// of /b at 6 and the expiry of /c at 7.
TEST(Store, WritesReadsAndGenerations) {
  Client c;
  EXPECT_EQ(Gen(c), 0u);
  ASSERT_FALSE(c.Put(kBg, "/k", "v1", {WithTTL(3s)}));
  auto r = c.Get(kBg, "/k").value();
  EXPECT_EQ(r.Generation, 1u);
  ASSERT_EQ(r.Kvs.size(), 1u);
  EXPECT_EQ(r.Kvs[0].Generation, 1u);
  EXPECT_EQ(r.Kvs[0].Value, "v1");
  EXPECT_EQ(r.Kvs[0].TTL, 3s);
  // A write without a TTL keeps the item's TTL.
  ASSERT_FALSE(c.Put(kBg, "/k", "v2"));
  r = c.Get(kBg, "/k").value();
  EXPECT_EQ(r.Kvs[0].TTL, 3s);
  EXPECT_EQ(r.Kvs[0].Generation, 2u);

  // A missing key is an empty result at the current generation.
  r = c.Get(kBg, "/missing").value();
  EXPECT_TRUE(r.Kvs.empty());
  EXPECT_EQ(r.Generation, 2u);

  // The empty prefix is the whole store; tombstones are never read.
  ASSERT_FALSE(c.Put(kBg, "/a", "x"));
  ASSERT_FALSE(c.Put(kBg, "/b", "x"));
  ASSERT_FALSE(c.Put(kBg, "/c", "x"));
  ASSERT_FALSE(c.Delete(kBg, "/b"));
  c.Expire("/c");
  r = c.Get(kBg, "", {WithPrefix()}).value();
  // The expected order is by generation and not by key: /k was last written at 2 and /a at 3, so
  // /k comes first.
  r.Sort();
  std::vector<std::string> keys;
  for (const auto& kv : r.Kvs) keys.push_back(kv.Key);
  EXPECT_EQ(keys, (std::vector<std::string>{"/k", "/a"}));
  EXPECT_TRUE(c.Get(kBg, "/b").value().Kvs.empty());
  // A deletion ignores WithPrefix: only the exact key goes.
  ASSERT_FALSE(c.Delete(kBg, "/", {WithPrefix()}));
  EXPECT_EQ(c.Get(kBg, "", {WithPrefix()}).value().Kvs.size(), 2u);
}

// Each case runs a refused call against a fresh store and checks the error text, the stored value
// and the store generation, so a call that fails after a partial change is caught too.
TEST(Store, FailuresLeaveStoreUnchanged) {
  struct Case {
    std::string name;
    std::function<base::Error(Client&)> call;
    std::string text;
  };
  const Case cases[] = {
      {"create of a live key", [](Client& c) { return c.Put(kBg, "/k", "new", {WithCreate()}); },
       "key already exists"},
      {"guarded write", [](Client& c) { return c.Put(kBg, "/k", "new", {WithItemGeneration(5)}); },
       "stored generation (2) differs from the provided one (5)"},
      {"guarded delete", [](Client& c) { return c.Delete(kBg, "/k", {WithItemGeneration(5)}); },
       "stored e generation (2) differs from the provided one (5)"},
  };
  for (const auto& tc : cases) {
    Client c;
    // The write to /other puts /k at generation 2, the number the guard messages quote; guard 5
    // therefore differs from it.
    ASSERT_FALSE(c.Put(kBg, "/other", "x"));
    ASSERT_FALSE(c.Put(kBg, "/k", "old"));
    auto err = tc.call(c);
    EXPECT_EQ(err.Text(), tc.text) << tc.name;
    auto r = c.Get(kBg, "/k").value();
    // Still 2: a refused call must not use up a generation, or watchers would see a gap in the
    // numbering.
    EXPECT_EQ(r.Generation, 2u) << tc.name;
    ASSERT_EQ(r.Kvs.size(), 1u) << tc.name;
    EXPECT_EQ(r.Kvs[0].Value, "old") << tc.name;
  }
}

// A guard names the item's last generation, so it is good for one write only: guard 1 succeeds on
// /k@1, that write makes it /k@2, and the same guard then fails.
TEST(Store, GuardsThatPass) {
  Client c;
  ASSERT_FALSE(c.Put(kBg, "/k", "a"));
  ASSERT_FALSE(c.Put(kBg, "/k", "b", {WithItemGeneration(1)}));
  EXPECT_EQ(c.Put(kBg, "/k", "c", {WithItemGeneration(1)}).Text(),
            "stored generation (2) differs from the provided one (1)");
  ASSERT_FALSE(c.Delete(kBg, "/k", {WithItemGeneration(2)}));
  // A tombstone or a missing key is not tested: guarded and create-only writes succeed.
  EXPECT_FALSE(c.Put(kBg, "/k", "d", {WithCreate()}));
  // 42 matches nothing in the store, yet the write goes through because there is no live item to
  // compare it with. The guarded deletion of the tombstone below succeeds for the same reason.
  EXPECT_FALSE(c.Put(kBg, "/new", "e", {WithItemGeneration(42)}));
  ASSERT_FALSE(c.Delete(kBg, "/new"));
  EXPECT_FALSE(c.Delete(kBg, "/new", {WithItemGeneration(42)}));
}

// The watch is opened before the first change, so the event list at the end is the full history of
// /k, including proof that the early no-ops sent nothing: its first entry is the put at generation
// 1.
TEST(Store, DeletesAndExpiry) {
  Client c;
  auto w = c.NewWatcher(kBg);
  auto ch = w->Watch("/k");
  // Deleting a missing key changes nothing.
  ASSERT_FALSE(c.Delete(kBg, "/k"));
  // Like the deletion above, expiry of a key that was never written leaves no tombstone and takes
  // no generation.
  c.Expire("/k");
  EXPECT_EQ(Gen(c), 0u);

  ASSERT_FALSE(c.Put(kBg, "/k", "v", {WithTTL(5s)}));
  ASSERT_FALSE(c.Delete(kBg, "/k"));
  ASSERT_FALSE(c.Delete(kBg, "/k"));  // a tombstone again: a new generation, a second event
  ASSERT_FALSE(c.Put(kBg, "/k", "v", {WithTTL(5s)}));
  c.Expire("/k");
  EXPECT_TRUE(c.Get(kBg, "/k").value().Kvs.empty());
  ASSERT_FALSE(c.Put(kBg, "/k", "back"));
  // Six changes, six events, numbered without gaps. A deletion and an expiry both leave a
  // tombstone but are told apart by their event type.
  EXPECT_EQ(NextN(ch, 6),
            (std::vector<std::string>{"KeyPut /k@1", "KeyDeleted /k@2", "KeyDeleted /k@3",
                                      "KeyPut /k@4", "KeyExpired /k@5", "KeyPut /k@6"}));
  // The revived item has no TTL.
  auto r = c.Get(kBg, "/k").value();
  ASSERT_EQ(r.Kvs.size(), 1u);
  // A write without a TTL keeps the one of a live item, but the tombstone in between ends that:
  // the 5s given at generation 4 must not come back.
  EXPECT_EQ(r.Kvs[0].TTL, 0s);
  EXPECT_EQ(r.Kvs[0].Value, "back");
}

// Every call has something to succeed on (a stored key, a leader in the member list), so an error
// can only come from the canceled context.
TEST(Store, EndedContextTouchesNothing) {
  Client c;
  ASSERT_FALSE(c.Put(kBg, "/k", "v"));
  c.SetMembers({Member{.Endpoints = {"e"}, .Status = MemberStatusLeader, .NodeId = "n"}});
  auto [ctx, cancel] = base::WithCancel(kBg);
  cancel();
  EXPECT_EQ(c.Put(ctx, "/k", "x"), base::Canceled);
  EXPECT_EQ(c.Delete(ctx, "/k"), base::Canceled);
  EXPECT_EQ(c.Get(ctx, "/k").error(), base::Canceled);
  EXPECT_EQ(c.ClusterStatus(ctx).error(), base::Canceled);
  EXPECT_EQ(c.NewKeepalive(ctx, "/k", 3s).error(), base::Canceled);
  // One write was made with a live context; the canceled put and deletion must not have moved the
  // generation past it.
  EXPECT_EQ(Gen(c), 1u);
  EXPECT_EQ(c.Get(kBg, "/k").value().Kvs.at(0).Value, "v");
}

TEST(Store, IdentityKeepaliveAndConfig) {
  Client c;
  EXPECT_EQ(c.GetNodeId(), "");
  c.SetNode("0123456789abcdef", "10.0.0.1");
  EXPECT_EQ(c.GetNodeId(), "0123456789abcdef");
  EXPECT_EQ(c.GetNodeAddress(), "10.0.0.1");
  auto cfg = c.Config();
  EXPECT_TRUE(cfg.Fake);
  EXPECT_FALSE(cfg.BelvarinKV);
  EXPECT_FALSE(cfg.Etcdv3);
  // The key does not exist. A keepalive is still handed out, accepts a new TTL, and reports no
  // error after Stop.
  auto ka = c.NewKeepalive(kBg, "/missing", 3s);
  ASSERT_TRUE(ka);
  EXPECT_FALSE((*ka)->SetTTL(1s));
  (*ka)->Stop();
  EXPECT_FALSE((*ka)->Error().TryRecv());
  // The cast starts from the interface, as a caller would hold the client, and must find no
  // MultipleOps behind it.
  EXPECT_EQ(dynamic_cast<MultipleOps*>(static_cast<Interface*>(&c)), nullptr);
}

// Generations follow the order of the loop: /a/x@1, /ab@2, /a/@3, /a@4, /a/end@5. Prefix "/a/"
// takes the key equal to itself but neither /a nor /ab.
TEST(Watch, KeyAndPrefixMatching) {
  Client c;
  auto pw = c.NewWatcher(kBg);
  auto kw = c.NewWatcher(kBg);
  auto pch = pw->Watch("/a/", {WithPrefix()});
  auto kch = kw->Watch("/a");
  for (const char* k : {"/a/x", "/ab", "/a/", "/a", "/a/end"}) ASSERT_FALSE(c.Put(kBg, k, "v"));
  EXPECT_EQ(NextN(pch, 3),
            (std::vector<std::string>{"KeyPut /a/x@1", "KeyPut /a/@3", "KeyPut /a/end@5"}));
  // The key watch sees /a only: the next write it could see comes after /a/end.
  ASSERT_FALSE(c.Put(kBg, "/a", "w"));
  EXPECT_EQ(NextN(kch, 2), (std::vector<std::string>{"KeyPut /a@4", "KeyPut /a@6"}));
  // Events carry a copy of the value written.
  ASSERT_FALSE(c.Put(kBg, "/a/v", "payload"));
  // The prefix watch has been silent since /a/end@5. That /a/v is its next event also shows that
  // the write of /a at 6 was not delivered to it.
  auto ev = Next(pch);
  ASSERT_TRUE(ev.KV);
  EXPECT_EQ(ev.KV->Value, "payload");
}

// Checks what a watch sends about changes made before it started. Only the latest state of a key
// can be replayed: /p/a was put at 1 and deleted at 4, so a watch from generation 1 reports the
// deletion alone.
TEST(Watch, CatchUpFromGenerations) {
  // Store: /p/a@1 (later deleted @4), /p/b@2, /q@3 (expired @6), /p/c@5.
  auto fill = [](Client& c) {
    ASSERT_FALSE(c.Put(kBg, "/p/a", "v"));
    ASSERT_FALSE(c.Put(kBg, "/p/b", "v"));
    ASSERT_FALSE(c.Put(kBg, "/q", "v"));
    ASSERT_FALSE(c.Delete(kBg, "/p/a"));
    ASSERT_FALSE(c.Put(kBg, "/p/c", "v"));
    c.Expire("/q");
  };
  struct Case {
    std::string name;
    std::string key;
    KVOptions opts;
    // Past changes expected, in order of generation and without the marker that the loop adds.
    std::vector<std::string> catchUp;
  };
  const Case cases[] = {
      {"prefix after 3: tombstones too",
       "/p/",
       {WithPrefix(), WithStorageGeneration(3)},
       {"KeyDeleted /p/a@4", "KeyPut /p/c@5"}},
      {"prefix after 1",
       "/p/",
       {WithPrefix(), WithStorageGeneration(1)},
       {"KeyPut /p/b@2", "KeyDeleted /p/a@4", "KeyPut /p/c@5"}},
      {"key with an item generation: its state, whatever the generation",
       "/q",
       {WithItemGeneration(100)},
       {"KeyExpired /q@6"}},
      {"key with a storage generation: nothing", "/q", {WithStorageGeneration(1)}, {}},
      {"prefix with an item generation: nothing", "/p/", {WithPrefix(), WithItemGeneration(1)}, {}},
      {"missing key: nothing", "/none", {WithItemGeneration(1)}, {}},
  };
  for (const auto& tc : cases) {
    Client c;
    fill(c);
    auto w = c.NewWatcher(kBg);
    auto ch = w->Watch(tc.key, tc.opts);
    // A later write of the watched key (or under the prefix) marks the end of the catch-up.
    std::string marker = tc.key.back() == '/' ? tc.key + "zz" : tc.key;
    ASSERT_FALSE(c.Put(kBg, marker, "m"));
    auto want = tc.catchUp;
    // fill uses generations 1 to 6, so the marker is at 7 in every case. Comparing the whole list
    // means that a missing, extra or misplaced catch-up event shifts the marker and fails the
    // case.
    want.push_back("KeyPut " + marker + "@7");
    EXPECT_EQ(NextN(ch, want.size()), want) << tc.name;
  }
}

TEST(Watch, CatchUpLargerThanTheChannel) {
  Client c;
  // Key i is written at generation i + 1, so a watch after generation 50 has /p/050 at 51 as its
  // first event and /p/099 at 100 as its last.
  for (int i = 0; i < 100; ++i) ASSERT_FALSE(c.Put(kBg, fmt::format("/p/{:03}", i), "v"));
  auto w = c.NewWatcher(kBg);
  auto ch = w->Watch("/p/", {WithPrefix(), WithStorageGeneration(50)});
  // Returned at once although 50 events exceed the 32 slots.
  for (uint64_t g = 51; g <= 100; ++g) {
    auto ev = Next(ch);
    ASSERT_TRUE(ev.KV);
    EXPECT_EQ(ev.KV->Generation, g);
  }
}

// The read covers generations 1 and 2, so the first event must be 3: nothing already in the result
// is repeated and nothing after it is skipped.
TEST(Watch, GetAndWatchContinuesFromTheRead) {
  Client c;
  ASSERT_FALSE(c.Put(kBg, "/d/a", "1"));
  ASSERT_FALSE(c.Put(kBg, "/d/b", "2"));
  auto w = c.NewWatcher(kBg);
  auto r = w->GetAndWatch("/d/", {WithPrefix()});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Result.Generation, 2u);
  EXPECT_EQ(r->Result.Kvs.size(), 2u);
  ASSERT_FALSE(c.Delete(kBg, "/d/a"));
  EXPECT_EQ(Show(Next(r->Events)), "KeyDeleted /d/a@3");
  // Closing keeps the channel open and stops delivery.
  w->Close();
  ASSERT_FALSE(c.Put(kBg, "/d/c", "3"));
  // No event is waiting, yet the channel does not count as drained; a reader cannot take Close for
  // the end of the stream.
  EXPECT_FALSE(r->Events.TryRecv());
  EXPECT_FALSE(r->Events.Drained());
}

// Waits at most 20 seconds. On a timeout it records a failure and returns a default event, so the
// caller goes on to its own checks instead of hanging.
MemberEvent NextMembers(const base::Chan<MemberEvent>& ch) {
  auto [ctx, cancel] = base::WithTimeout(kBg, 20s);
  auto ev = ch.Recv(ctx);
  cancel();
  EXPECT_TRUE(ev.has_value()) << "no membership event";
  return ev.value_or(MemberEvent{});
}

TEST(Members, EpochRuleAndClusterStatus) {
  const Member leaderA{.Endpoints = {"a"}, .Status = MemberStatusLeader, .NodeId = "na"};
  const Member leaderAmoved{.Endpoints = {"a", "a2"}, .Status = MemberStatusLeader, .NodeId = "na"};
  const Member followerA{.Endpoints = {"a"}, .Status = MemberStatusFollower, .NodeId = "na"};
  const Member leaderB{.Endpoints = {"b"}, .Status = MemberStatusLeader, .NodeId = "nb"};
  // One membership call and the epoch expected after it. The loop compares the last step's value
  // only, as it opens the watcher when all steps are done.
  struct Step {
    std::vector<Member> members;
    bool always;  // SetMembersAndEpoch
    int64_t epoch;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"same list with a leader twice", {{{leaderA}, false, 1}, {{leaderA}, false, 2}}},
      {"no leader at epoch 0 keeps 0", {{{followerA}, false, 0}, {{followerA}, false, 0}}},
      {"above 0 every call advances",
       {{{leaderA}, false, 1}, {{followerA}, false, 2}, {{followerA}, false, 3}}},
      {"epoch moves on demand", {{{followerA}, true, 1}, {{followerA}, false, 2}}},
      {"a leader among followers", {{{followerA, leaderB}, false, 1}}},
  };
  for (const auto& tc : cases) {
    Client c;
    for (const auto& s : tc.steps) {
      if (s.always) {
        c.SetMembersAndEpoch(s.members);
      } else {
        c.SetMembers(s.members);
      }
    }
    // A new member watcher starts with the current state, so its first event carries the epoch
    // left by the last step.
    auto w = c.NewMemberWatcher(kBg);
    ASSERT_FALSE(w->Watch());
    EXPECT_EQ(NextMembers(w->Chan()).Epoch, tc.steps.back().epoch) << tc.name;
  }
  // Without a leader the status is empty whatever the epoch generation.
  Client c;
  c.SetMembers({followerA});
  ASSERT_FALSE(c.Put(kBg, "/k", "v"));
  c.SetMembersAndEpoch({followerA});  // epoch 1 at storage generation 1, still no leader
  auto st = c.ClusterStatus(kBg).value();
  EXPECT_EQ(st.LeaderId, "");
  EXPECT_EQ(st.EpochGeneration, 0u);
  ASSERT_FALSE(c.Put(kBg, "/k", "v"));
  c.SetMembers({leaderAmoved, followerA});
  st = c.ClusterStatus(kBg).value();
  EXPECT_EQ(st.LeaderId, "na");
  // Two writes of /k put the store at generation 2 before this change of epoch, and that is the
  // generation recorded. Now that a leader exists, the status shows it.
  EXPECT_EQ(st.EpochGeneration, 2u);
}

TEST(Members, WatcherGetsCurrentThenEachChange) {
  Client c;
  const Member l{.Endpoints = {"a"}, .Status = MemberStatusLeader, .NodeId = "na"};
  c.SetMembers({l});
  auto w = c.NewMemberWatcher(kBg);
  ASSERT_FALSE(w->Watch());
  auto first = NextMembers(w->Chan());
  EXPECT_EQ(first.Epoch, 1);
  ASSERT_EQ(first.Members.size(), 1u);
  // An empty list is a change like any other once the epoch is above 0: it moves from 1 to 2 and
  // the watcher is told, with no members.
  c.SetMembers({});
  auto second = NextMembers(w->Chan());
  EXPECT_EQ(second.Epoch, 2);
  EXPECT_TRUE(second.Members.empty());
  w->Close();
  c.SetMembers({l});
  EXPECT_FALSE(w->Chan().TryRecv());
  EXPECT_FALSE(w->Error().TryRecv());
}

// Concurrency: writers, readers that fall behind or never read, and closing.

TEST(Concurrency, LateReaderLosesNothingAndKeepsPerKeyOrder) {
  Client c;
  auto w = c.NewWatcher(kBg);
  auto ch = w->Watch("/c/", {WithPrefix()});
  constexpr int kWriters = 4, kEach = 200;
  std::vector<std::jthread> ts;
  for (int t = 0; t < kWriters; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Every writer writes its own key and a shared one.
        ASSERT_FALSE(c.Put(kBg, fmt::format("/c/{}", t), std::to_string(i)));
        ASSERT_FALSE(c.Put(kBg, "/c/shared", fmt::format("{}:{}", t, i)));
      }
    });
  }
  ts.clear();  // joins: every write returned although nobody has read yet
  auto lastGen = ExpectPerKeyOrder([&] { return Next(ch); }, "/c/", kWriters * kEach * 2);
  // Five keys: one for each writer and the shared one.
  EXPECT_EQ(lastGen.size(), static_cast<size_t>(kWriters + 1));
  // The last event seen for the contended key must match what the store now holds, which shows
  // that the tail of the queue arrived too.
  EXPECT_EQ(lastGen["/c/shared"], c.Get(kBg, "/c/shared").value().Kvs.at(0).Generation);
}

// The read falls at some unknown point of the 2000 writes. Wherever it falls, events must go on
// from the next generation; if it comes after the last write, the loop below has nothing to wait
// for.
TEST(Concurrency, GetAndWatchUnderWritesIsGapFree) {
  Client c;
  constexpr uint64_t kWrites = 2000;
  std::jthread writer([&] {
    for (uint64_t i = 1; i <= kWrites; ++i) ASSERT_FALSE(c.Put(kBg, "/g", std::to_string(i)));
  });
  auto w = c.NewWatcher(kBg);
  auto r = w->GetAndWatch("/g");
  ASSERT_TRUE(r);
  writer.join();
  // One key, one write per generation: after the read's generation every later one arrives
  // exactly once, in order.
  for (uint64_t g = r->Result.Generation + 1; g <= kWrites; ++g) {
    auto ev = Next(r->Events);
    ASSERT_TRUE(ev.KV);
    ASSERT_EQ(ev.KV->Generation, g);
  }
  // Empty when the read came before the first write. Otherwise /g is the only key, so its
  // generation and the store's are the same number.
  if (!r->Result.Kvs.empty()) {
    EXPECT_EQ(r->Result.Kvs[0].Generation, r->Result.Generation);
  }
}

// Events of the store and of the membership both pile up unread while writes, member changes and
// status calls run at once; each of those must still finish.
TEST(Concurrency, UnreadWatchersStallNobodyAndCloseReturns) {
  Client c;
  auto kw = c.NewWatcher(kBg);
  kw->Watch("", {WithPrefix()});
  auto mw = c.NewMemberWatcher(kBg);
  ASSERT_FALSE(mw->Watch());
  const Member l{.Endpoints = {"a"}, .Status = MemberStatusLeader, .NodeId = "na"};
  std::jthread members([&] {
    for (int i = 0; i < 200; ++i) c.SetMembers({l});
  });
  std::jthread status([&] {
    for (int i = 0; i < 200; ++i) {
      ASSERT_TRUE(c.ClusterStatus(kBg));
      c.GetNodeId();
    }
  });
  for (int i = 0; i < 500; ++i) ASSERT_FALSE(c.Put(kBg, fmt::format("/u/{}", i % 7), "v"));
  members.join();
  status.join();
  // Both pumps wait on full channels that nobody reads; closing interrupts them.
  kw->Close();
  mw->Close();
  // Exactly the 500 puts: the 200 membership changes take no storage generations.
  EXPECT_EQ(Gen(c), 500u);
}

// Of 300 events the reader takes 5 and the channel holds 32, so delivery is stuck on a full
// channel when Close is called, and Close has to break that wait.
TEST(Concurrency, CloseWhileAReaderIsGone) {
  Client c;
  auto w = c.NewWatcher(kBg);
  auto ch = w->Watch("/k");
  std::jthread reader([&] {
    for (int i = 0; i < 5; ++i) Next(ch);  // reads a few, then leaves
  });
  std::jthread writer([&] {
    for (int i = 0; i < 300; ++i) ASSERT_FALSE(c.Put(kBg, "/k", "v"));
  });
  reader.join();
  writer.join();
  w->Close();
  w->Close();  // idempotent
}

// Destroys the client while both watchers still have undelivered events. Closing them afterwards
// must work without the client.
TEST(Concurrency, ClientGoesBeforeItsWatchers) {
  auto c = std::make_unique<Client>();
  auto w = c->NewWatcher(kBg);
  w->Watch("/k");
  auto mw = c->NewMemberWatcher(kBg);
  ASSERT_FALSE(mw->Watch());
  for (int i = 0; i < 100; ++i) ASSERT_FALSE(c->Put(kBg, "/k", "v"));
  c.reset();  // stops and joins both pumps
  w->Close();
  mw->Close();
}

}  // namespace
}  // namespace korvel::keyvalue::fake
