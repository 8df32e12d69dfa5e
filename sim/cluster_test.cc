#include "sim/cluster.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "sim/testing.h"

namespace korvel::sim {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::Call;
using testing::ClusterFixture;
using testing::Node;

// One item shape serves several roles. In a put, delete or keep-alive request the generation is
// the guard; in a ranged read or watch the key and value are the start and end of the range. Note
// that the argument order differs from the field order of WireItem.
WireItem KV(std::string key, std::string value = {}, uint64_t gen = 0, uint64_t ttl = 0,
            uint32_t flags = 0) {
  return WireItem{gen, ttl, flags, std::move(key), std::move(value)};
}
Request Req(uint32_t op, std::vector<WireItem> items, uint32_t flags = 0, uint64_t storgen = 0,
            uint32_t max = 0) {
  return Request{op, flags, storgen, max, std::move(items)};
}
// The generation g is the last one already seen: the answer starts with changes at g + 1. The end
// "l" is excluded, and the status keys under "_/" sort before "k", so cluster housekeeping never
// shows up in these watches.
Request Watch(uint64_t g, uint32_t flags = 0, uint32_t max = 0) {
  return Req(kWatch, {KV("k", "l")}, flags, g, max);  // the keys from "k" up to "l"
}

class EngineTest : public ::testing::Test {
 protected:
  // The node uses the fixture's name and clock, so fx has to be declared before it: members are
  // built in declaration order and destroyed in reverse, which also takes the node down before the
  // cluster.
  EngineTest() : fx("engine"), node(fx.name, fx.clock) {}
  Answer Do(const Request& r) { return Call(*node.client, r); }
  ClusterFixture fx;
  Node node;
};

// Guard 0 accepts any state, guard 1 demands that the key is absent, and another guard must equal
// the key's present generation. A missing key therefore fails a guard such as 5 with 203, the same
// code as a mismatch.
TEST_F(EngineTest, PutGuards) {
  struct Case {
    const char* name;
    bool exists;
    uint64_t guard;  // kCurrent: the key's own generation
    uint32_t code;
  };
  // A marker, since the real generation is known only after the Put inside the loop.
  constexpr uint64_t kCurrent = ~0ull;
  const Case cases[] = {
      {"no guard, missing", false, 0, 0},     {"no guard, present", true, 0, 0},
      {"create-only, missing", false, 1, 0},  {"create-only, present", true, 1, 203},
      {"own generation", true, kCurrent, 0},  {"stale generation", true, 2, 203},
      {"generation, missing", false, 5, 203},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from an absent key. The delete and the set-up Put may both advance the
    // store, so the reference generation is read after them.
    fx.cluster->Delete("k/a");
    uint64_t cur = c.exists ? fx.cluster->Put("k/a", "old") : 0;
    uint64_t before = fx.cluster->Generation();
    Answer a = Do(Req(kPut, {KV("k/a", "new", c.guard == kCurrent ? cur : c.guard, 0, 2)}));
    ASSERT_EQ(a.code, c.code);
    auto item = fx.cluster->Get("k/a");
    if (c.code != 0) {
      // A refused write must not use up a generation, or watchers would see a number with no
      // change behind it.
      EXPECT_EQ(fx.cluster->Generation(), before);
      continue;
    }
    ASSERT_EQ(a.reply.items.size(), 1u);
    EXPECT_EQ(a.reply.items[0].generation, before + 1);
    // With a single item written, the item's generation and the store's are the same number.
    EXPECT_EQ(a.reply.storgen, before + 1);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->value, "new");
    // The item's flags are kept and come back with it.
    Answer g = Do(Req(kGet, {KV("k/a")}));
    ASSERT_EQ(g.code, 0u);
    EXPECT_EQ(g.reply.items[0], KV("k/a", "new", before + 1, 0, 2));
  }
}

// Without servers nothing is written at Create, so the store is still at 1 and the first Put
// returns 2. No item can thus carry generation 1, which leaves that value free to mean create-only
// as a guard.
TEST(Engine, TheFirstItemGenerationIsAboveTheCreateGuard) {
  base::FakeClock clock;
  Options o;
  o.name = "bare";
  o.clock = &clock;
  auto c = Cluster::Create(o);
  EXPECT_EQ(c->Generation(), 1u);
  EXPECT_EQ(c->Put("x", "1"), 2u);
}

TEST_F(EngineTest, ExpiryIsToldApartFromDeletion) {
  uint64_t g0 = fx.cluster->Generation();
  ASSERT_EQ(Do(Req(kPut, {KV("k/ttl", "t", 0, 2)})).code, 0u);
  ASSERT_EQ(Do(Req(kPut, {KV("k/del", "d")})).code, 0u);
  Answer del = Do(Req(kDelete, {KV("k/del")}, 16));
  ASSERT_EQ(del.code, 0u);
  // Deleting is a change too: the puts took g0 + 1 and g0 + 2, so the delete gets g0 + 3.
  EXPECT_EQ(del.reply.items[0].generation, g0 + 3);
  // Exactly the time-to-live of k/ttl, so the key is gone at the 2 s mark, not just after it. The
  // expiry takes g0 + 4.
  fx.clock.Advance(2s);
  Answer w = Do(Watch(g0));
  ASSERT_EQ(w.code, 0u);
  // Changes come in generation order, one per change and not one per key. A removal still carries
  // the last value and time-to-live; an expiry sets both flags, a plain delete only kItemDeleted.
  EXPECT_EQ(w.reply.items, (std::vector<WireItem>{
                               KV("k/ttl", "t", g0 + 1, 2, 0),
                               KV("k/del", "d", g0 + 2, 0, 0),
                               KV("k/del", "d", g0 + 3, 0, kItemDeleted),
                               KV("k/ttl", "t", g0 + 4, 2, kItemDeleted | kItemExpired),
                           }));
  // Reads and deletes don't tell expiry from absence: both give 8. Only the watch history keeps
  // the difference.
  EXPECT_EQ(Do(Req(kGet, {KV("k/ttl")})).code, 8u);
  EXPECT_EQ(Do(Req(kDelete, {KV("k/ttl")})).code, 8u);
}

TEST_F(EngineTest, KeepAliveRenewsTheTimeToLiveOnly) {
  uint64_t gen = fx.cluster->Put("k/a", "v", 2);
  uint64_t storgen = fx.cluster->Generation();
  struct Case {
    const char* name;
    std::string key;
    uint64_t guard;
    uint32_t code;
  };
  // The two refused rows come before the renewals; the successful ones return the old generation,
  // since a renewal is no change of the item.
  const Case cases[] = {{"missing", "k/none", 0, 8},
                        {"wrong guard", "k/a", gen + 7, 203},
                        {"guarded", "k/a", gen, 0},
                        {"unguarded", "k/a", 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Do(Req(kKeepAlive, {KV(c.key, {}, c.guard)}));
    ASSERT_EQ(a.code, c.code);
    if (c.code == 0) {
      EXPECT_EQ(a.reply.items[0].generation, gen);
    }
  }
  fx.clock.Advance(1500ms);
  // The clock has not moved during the table, so the key would end at 2 s. Renewing at 1.5 s moves
  // that to 3.5 s: it is present at 3 s and absent at 4 s.
  ASSERT_EQ(Do(Req(kKeepAlive, {KV("k/a")})).code, 0u);
  fx.clock.Advance(1500ms);
  EXPECT_TRUE(fx.cluster->Get("k/a"));  // renewed at 1.5 s for 2 s more
  EXPECT_EQ(fx.cluster->Generation(), storgen);  // no new generation, no event
  // Without kFlagNoWait this watch would be held, and with the clock standing still nothing would
  // end it.
  EXPECT_TRUE(Do(Watch(storgen, kFlagNoWait)).reply.items.empty());
  fx.clock.Advance(1s);
  EXPECT_FALSE(fx.cluster->Get("k/a"));
}

TEST_F(EngineTest, RangedReadsPage) {
  for (const char* k : {"k/a", "k/b", "k/c", "k/d", "k/e"}) fx.cluster->Put(k, "v");
  fx.cluster->Put("l", "outside");
  auto keys = [](const Answer& a) {
    std::string s;
    for (const auto& i : a.reply.items) s += i.key + " ";
    return s;
  };
  // A continued read names the last key of the previous page as its start and excludes it, so
  // "k/b" yields k/c and k/d. An empty end means no upper bound, which is why "l" appears in that
  // row.
  struct Case {
    const char* name;
    size_t page;
    Request req;
    std::string keys;
    bool more;
  };
  // Room for exactly two items: 104 + 2 * (56 + 4) = 224 bytes, where 4 is a three-byte key plus a
  // one-byte value. A third item would need 284, so the reply stops at two and reports more.
  const uint32_t two_items = kMsgHeader + 2 * (kItemHeader + 4);
  const Case cases[] = {
      {"empty range", 0, Req(kRange, {KV("m", "n")}), "", false},
      {"whole range", 0, Req(kRange, {KV("k", "l")}), "k/a k/b k/c k/d k/e ", false},
      {"to the end of the store", 0, Req(kRange, {KV("k/d", "")}), "k/d k/e l ", false},
      {"first page", 2, Req(kRange, {KV("k", "l")}), "k/a k/b ", true},
      {"continued", 2, Req(kRange, {KV("k/b", "l")}, kFlagContinue), "k/c k/d ", true},
      {"last page", 2, Req(kRange, {KV("k/d", "l")}, kFlagContinue), "k/e ", false},
      {"size limit", 0, Req(kRange, {KV("k", "l")}, 0, 0, two_items), "k/a k/b ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set for every row, as the limit stays in force until changed; 0 lifts the one left by an
    // earlier row.
    fx.cluster->SetPageSize(c.page);
    Answer a = Do(c.req);
    ASSERT_EQ(a.code, 0u);
    EXPECT_EQ(keys(a), c.keys);
    EXPECT_EQ(a.reply.flags & kReplyMore, c.more ? kReplyMore : 0u);
    EXPECT_EQ(a.reply.storgen, fx.cluster->Generation());
  }
}

TEST_F(EngineTest, BeforePageHookMayWriteBetweenPages) {
  for (const char* k : {"k/a", "k/b", "k/c"}) fx.cluster->Put(k, "v");
  fx.cluster->SetPageSize(2);
  std::vector<std::pair<std::string, bool>> seen;
  // The hook runs on the cluster's thread, but the test reads seen only after both calls have
  // returned.
  fx.cluster->SetBeforePage([&](std::string_view start, bool continued) {
    seen.emplace_back(std::string(start), continued);
    // Written before the second page is collected, so that page holds k/c and k/d.
    if (continued) fx.cluster->Put("k/d", "late");
  });
  Answer first = Do(Req(kRange, {KV("k", "l")}));
  Answer second = Do(Req(kRange, {KV("k/b", "l")}, kFlagContinue));
  ASSERT_EQ(second.code, 0u);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{{"k", false}, {"k/b", true}}));
  ASSERT_EQ(second.reply.items.size(), 2u);
  EXPECT_EQ(second.reply.items[1].key, "k/d");
  // Pages are not one snapshot: each reports the storage generation at the time it was served.
  EXPECT_GT(second.reply.storgen, first.reply.storgen);
}

TEST_F(EngineTest, WatchCutAtTheSizeLimitResumesWithoutGap) {
  uint64_t g0 = fx.cluster->Generation();
  // A multi-item write: every item has its own generation.
  Answer put = Do(Req(kPut, {KV("k/1", "aa"), KV("k/2", "bb"), KV("k/3", "cc")}));
  ASSERT_EQ(put.code, 0u);
  ASSERT_EQ(put.reply.items.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(put.reply.items[i].generation, g0 + 1 + i);
  // 104 + 2 * (56 + 5) = 226 bytes, enough for two items with a three-byte key and a two-byte
  // value.
  const uint32_t two = kMsgHeader + 2 * (kItemHeader + 5);
  Answer first = Do(Watch(g0, 0, two));
  ASSERT_EQ(first.reply.items.size(), 2u);
  // Resumes from the last item received, g0 + 2. The store itself is already at g0 + 3, and
  // starting there would skip k/3.
  Answer rest = Do(Watch(first.reply.items.back().generation, 0, two));
  ASSERT_EQ(rest.reply.items.size(), 1u);
  EXPECT_EQ(rest.reply.items[0].key, "k/3");
  EXPECT_EQ(rest.reply.items[0].generation, g0 + 3);
}

TEST_F(EngineTest, HeldWatchAnswersAChangeOrTimesOut) {
  uint64_t g = fx.cluster->Generation();
  // No change: an immediate empty answer with flag 8, else 13 after the poll time-out.
  Answer now = Do(Watch(g, kFlagNoWait));
  EXPECT_EQ(now.code, 0u);
  EXPECT_TRUE(now.reply.items.empty());
  EXPECT_EQ(now.reply.storgen, g);
  // A held watch blocks its caller, so it runs on a thread of its own while the test moves the
  // clock.
  std::jthread idle([&] { EXPECT_EQ(Do(Watch(g)).code, 13u); });
  // Must precede the Advance: a watch that arrived after it would count its 30 s from the later
  // time and never end.
  fx.cluster->BlockUntilHeld(1);
  fx.clock.Advance(30s);
  idle.join();
  // A change outside the range leaves the watch held; one inside answers it.
  std::jthread change([&] {
    Answer a = Do(Watch(g));
    ASSERT_EQ(a.code, 0u);
    ASSERT_EQ(a.reply.items.size(), 1u);
    EXPECT_EQ(a.reply.items[0].key, "k/x");
  });
  fx.cluster->BlockUntilHeld(1);
  // This advances the store past g but lies outside the range. Had it released the watch, the
  // answer would not be the single item k/x.
  fx.cluster->Put("m/other", "1");
  fx.cluster->Put("k/x", "1");
  change.join();
}

TEST_F(EngineTest, WatchBelowTheHistoryGives203) {
  uint64_t g0 = fx.cluster->Generation();
  fx.cluster->Put("k/a", "1");
  uint64_t g1 = fx.cluster->Put("k/a", "2");
  // The puts got g0 + 1 and g1 = g0 + 2, and the first is dropped here. A watch from g0 needs it
  // and gets 203; one from g0 + 1 needs only g1 and is served.
  fx.cluster->Compact(g1 - 1);
  EXPECT_EQ(Do(Watch(g0)).code, 203u);
  Answer a = Do(Watch(g1 - 1));
  ASSERT_EQ(a.code, 0u);
  EXPECT_EQ(a.reply.items, (std::vector<WireItem>{KV("k/a", "2", g1)}));
}

TEST_F(EngineTest, MultiItemWritesAreAtomic) {
  uint64_t ga = fx.cluster->Put("k/a", "1");
  fx.cluster->Put("k/b", "1");
  struct Case {
    const char* name;
    Request req;
    uint32_t code;
  };
  // The item that fails comes second in each row, so a server that applied items one by one would
  // already have changed k/a. Guard 1 fails because k/b exists, and ga fails on k/b because that
  // generation belongs to k/a.
  const Case cases[] = {
      {"put with a failing guard", Req(kPut, {KV("k/a", "2", ga), KV("k/b", "2", 1)}), 203},
      {"delete with a missing key", Req(kDelete, {KV("k/a"), KV("k/none")}), 8},
      {"delete with a failing guard", Req(kDelete, {KV("k/a"), KV("k/b", {}, ga)}), 203},
  };
  uint64_t before = fx.cluster->Generation();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Do(c.req).code, c.code);
    EXPECT_EQ(fx.cluster->Generation(), before);
  }
  // The guard ga still matches, which also shows that no refused request touched k/a.
  Answer del = Do(Req(kDelete, {KV("k/a", {}, ga), KV("k/b")}));
  ASSERT_EQ(del.code, 0u);
  EXPECT_EQ(del.reply.items, (std::vector<WireItem>{KV("k/a", {}, before + 1),
                                                    KV("k/b", {}, before + 2)}));
}

TEST_F(EngineTest, MalformedRequestsGiveCode2) {
  const std::string good = EncodeRequest(Req(kPut, {KV("k/a", "v")}));
  struct Case {
    const char* name;
    size_t offset;  // in the message
    uint32_t value;
  };
  // Each row spoils one field of a valid put whose only item has a 56-byte header and 4 bytes of
  // key and value. An item size of 40 is below that header, while a key length of 50 runs past the
  // item's end.
  const Case cases[] = {
      {"unknown operation", 48, 9},
      {"item bytes beyond the message", 100, 1000},
      {"item bytes cutting an item header", 100, 20},
      {"item size below its header", kMsgHeader + 36, 40},
      {"item size beyond the item bytes", kMsgHeader + 36, 200},
      {"empty key", kMsgHeader + 40, 0},
      {"key beyond the item", kMsgHeader + 40, 50},
      {"value beyond the item", kMsgHeader + 48, 9},
      {"value offset beyond the item", kMsgHeader + 44, 90},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy per row, so only one field is wrong at a time.
    std::string raw = good;
    Store32(raw, c.offset, c.value);
    auto m = node.client->AllocMsg(kMsgType, static_cast<uint32_t>(raw.size()));
    ASSERT_TRUE(m);
    // The first 24 bytes stay as AllocMsg left them; only the rest comes from the altered message.
    std::memcpy((*m)->Body() + 24, raw.data() + 24, raw.size() - 24);
    base::Error e = node.client->SubmitMsg(base::Background(), *m);
    EXPECT_EQ(qel_io::qelerr::CodeOf(e), 2u);
    (*m)->Release();
  }
  // Several items for a single-key operation, and a message of another type.
  EXPECT_EQ(Do(Req(kGet, {KV("k/a"), KV("k/b")})).code, 2u);
  // The rest of the body is a valid put, so the type alone can be the reason for the refusal.
  auto other = node.client->AllocMsg(577, static_cast<uint32_t>(good.size()));
  ASSERT_TRUE(other);
  std::memcpy((*other)->Body() + 24, good.data() + 24, good.size() - 24);
  EXPECT_EQ(qel_io::qelerr::CodeOf(node.client->SubmitMsg(base::Background(), *other)), 2u);
  (*other)->Release();
  EXPECT_FALSE(fx.cluster->Get("k/a"));
}

TEST_F(EngineTest, StatusKeysFollowTheModel) {
  auto master = [&] { return fx.cluster->Get("_/cluster/master"); };
  ASSERT_TRUE(master());
  EXPECT_EQ(master()->value, R"({"id":1,"host_id":"00000000000000a1","ipaddr":"127.0.0.1:7001"})");
  auto st = fx.cluster->Get("_/cluster/c1/mds/2");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->value, R"({"id":2,"host_id":"00000000000000a2","ipaddr":"127.0.0.1:7002"})");
  EXPECT_EQ(st->ttl, 10u);

  fx.cluster->SetLeader(2);
  // The master record repeats the leader's status text, so a rewrite with the same leader shows
  // only in the generation.
  uint64_t g_set = master()->generation;
  EXPECT_EQ(master()->value, st->value);
  fx.cluster->RewriteMaster();
  EXPECT_GT(master()->generation, g_set);
  EXPECT_EQ(master()->value, st->value);

  // Killing the leader: its status key expires, and another server is elected.
  uint64_t g_kill = fx.cluster->Generation();
  fx.cluster->Kill(2);
  EXPECT_EQ(fx.cluster->Leader(), 0u);
  // The clock moves in two steps with a Sync between them, so that the election at 5 s is recorded
  // before the dead server's key expires at 10 s. The event order checked below depends on it.
  fx.clock.Advance(5s);
  fx.cluster->Sync();
  fx.clock.Advance(5s);
  EXPECT_FALSE(fx.cluster->Get("_/cluster/c1/mds/2"));
  EXPECT_TRUE(fx.cluster->Get("_/cluster/c1/mds/1"));  // kept alive while up
  // The character "0" directly follows "/", so this range covers exactly the keys that begin with
  // "_/cluster/". Renewals of server 1's key leave no event, hence just two entries.
  Answer w = Call(*node.client, Req(kWatch, {KV("_/cluster/", "_/cluster0")}, 0, g_kill));
  ASSERT_EQ(w.code, 0u);
  std::vector<std::pair<std::string, uint32_t>> events;
  for (const auto& i : w.reply.items) events.emplace_back(i.key, i.flags);
  EXPECT_EQ(events, (std::vector<std::pair<std::string, uint32_t>>{
                        {"_/cluster/master", 0},
                        {"_/cluster/c1/mds/2", kItemDeleted | kItemExpired}}));
  EXPECT_EQ(fx.cluster->Leader(), 1u);
  // The status key is back without any movement of the clock.
  fx.cluster->Revive(2);
  EXPECT_TRUE(fx.cluster->Get("_/cluster/c1/mds/2"));
}

TEST_F(EngineTest, RoutingAnswers9WithoutLeaderAnd40FromAFollower) {
  Node pinned(fx.name, fx.clock, "127.0.0.1:7002");
  // Both codes are retried by the binding after its pause; the context ends the wait.
  struct Case {
    const char* name;
    bool leaderless;
    Node* node;
    uint32_t code;
  };
  const Case cases[] = {{"leaderless", true, &node, 9}, {"pinned to a follower", false, &pinned, 40}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.leaderless) fx.cluster->ClearLeader();
    auto [ctx, cancel] = base::WithCancel(base::Background());
    std::jthread caller([&, ctx = ctx] {
      // No server code ends this call: cancelling the context does, and Call reports that as ~0u.
      EXPECT_EQ(Call(*c.node->client, Req(kGet, {KV("_/cluster/master")}), ctx).code, ~0u);
    });
    // The retry pause is armed only after a failed completion: 9 or 40 came back.
    fx.clock.BlockUntilTimerAt(fx.clock.Now() + 300ms);
    // The clock stands still, so the retry can't have run and the last completion is the one that
    // armed the pause.
    EXPECT_EQ(fx.cluster->CompletionCodes().back(), c.code);
    cancel();
    caller.join();
    // Restores server 1 for the next row, which needs a leader other than the pinned server 2.
    fx.cluster->SetLeader(1);
  }
  EXPECT_EQ(Call(*node.client, Req(kGet, {KV("_/cluster/master")})).code, 0u);
  fx.cluster->SetLeader(2);
  // The same pinned client is now served, because its server leads.
  EXPECT_EQ(Call(*pinned.client, Req(kGet, {KV("_/cluster/master")})).code, 0u);
}

TEST_F(EngineTest, FaultRulesAndReplyHook) {
  fx.cluster->Put("k/a", "v");
  fx.cluster->AddFault(Fault{.code = 8, .op = kGet, .key_prefix = "k/", .count = 2});
  fx.cluster->AddFault(Fault{.code = 203, .op = kPut, .key_prefix = "", .count = -1,
                             .delay = 2s});
  EXPECT_EQ(Do(Req(kGet, {KV("k/a")})).code, 8u);
  EXPECT_EQ(Do(Req(kRange, {KV("k", "l")})).code, 0u);  // other op
  EXPECT_EQ(Do(Req(kGet, {KV("k/a")})).code, 8u);
  EXPECT_EQ(Do(Req(kGet, {KV("k/a")})).code, 0u);  // spent
  std::jthread delayed([&] { EXPECT_EQ(Do(Req(kPut, {KV("k/b", "v")})).code, 203u); });
  fx.clock.BlockUntilTimerAt(fx.clock.Now() + 2s);
  fx.clock.Advance(2s);
  delayed.join();

  // A drop for one client's address swallows that client's request only, once; the
  // swallowed one waits for its caller, and the spent rule is gone.
  Node other(fx.name, fx.clock);
  ASSERT_EQ(Call(*other.client, Req(kGet, {KV("k/a")})).code, 0u);
  auto local = other.client->GetLocalAddr();
  ASSERT_TRUE(local.has_value()) << local.error().Text();
  std::string peer = *local;
  uint64_t id = fx.cluster->AddFault(Fault{.count = 1, .drop = true, .client = peer});
  {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 10s);
    EXPECT_EQ(Call(*node.client, Req(kGet, {KV("k/a")}), ctx).code, 0u);
    cancel();
  }
  EXPECT_EQ(fx.cluster->Faults().size(), 2u);  // the delaying rule and the drop
  {
    std::promise<void> arrived;
    fx.cluster->SetWireTap([&](const std::string&) { arrived.set_value(); });
    auto [ctx, cancel] = base::WithCancel(base::Background());
    std::jthread dropped([&, ctx = ctx] {
      EXPECT_EQ(Call(*other.client, Req(kGet, {KV("k/a")}), ctx).code, ~0u);
    });
    ASSERT_EQ(arrived.get_future().wait_for(10s), std::future_status::ready);
    fx.cluster->SetWireTap(nullptr);
    cancel();
  }
  EXPECT_EQ(Call(*other.client, Req(kGet, {KV("k/a")})).code, 0u);
  EXPECT_FALSE(fx.cluster->ClearFault(id));

  fx.cluster->SetReplyHook([](std::string& reply) { Store64(reply, 56, 77); });
  EXPECT_EQ(Do(Req(kGet, {KV("k/a")})).reply.storgen, 77u);
}

}  // namespace
}  // namespace korvel::sim
