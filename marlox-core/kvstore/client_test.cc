/*
 * Checks the client against a simulated cluster: the requests it sends, the results and codes it
 * returns, and its answer to broken replies and to misuse. The fixture's wire tap records parsed
 * requests, which the wire-form tests compare with literal op and flag numbers. Broken replies are
 * made by overwriting 32-bit fields through the cluster's reply hook, and one test feeds a
 * handmade message straight to the item reader. Invalid option combinations abort the process, so
 * they run as death tests.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "marlox-core/kvstore/internal.h"
#include "marlox-core/kvstore/kv_test_util.h"

namespace korvel::kvstore {
namespace {

using namespace std::chrono_literals;

// Reduces a result of whatever type to its error, null on success, so that calls with different
// results fit in one table.
template <typename T>
base::Error Err(const base::Result<T>& r) {
  return r ? nullptr : r.error();
}

// Each row makes one call and describes the one-item request it must send. The rows depend on
// their order: the first put creates "k", which the plain get reads later, since a get of a
// missing key would fail.
TEST_F(KvTest, WireForm) {
  // The delete row needs this key, because deleting a missing one is an error.
  fx.cluster->Put("exists", "1");
  struct Case {
    const char* name;
    std::function<void()> call;
    uint32_t op, flags;
    std::string key, value;
    uint64_t ttl = 0;
  };
  // For ranged requests the item's value is the end key. "k" followed by a zero byte ends a range
  // holding "k" alone, and an empty end means the end of the store. In the continue row the start
  // moves to "ab/5" while the end stays "ac", worked out from "ab" before the key was replaced.
  // The TTL of 1900ms is cut to 1 second, not rounded.
  const Case cases[] = {
      {"empty value", [&] { EXPECT_TRUE(kv->Put(bg, "k", "")); }, 1, 0, "k", ""},
      {"ttl truncated", [&] { EXPECT_TRUE(kv->Put(bg, "k", "v", {WithTTL(1900ms)})); }, 1, 0,
       "k", "v", 1},
      {"get", [&] { EXPECT_TRUE(kv->Get(bg, "k")); }, 2, 0, "k", ""},
      {"ranged get", [&] { EXPECT_TRUE(kv->Get(bg, "k", {withGetRanged()})); }, 4, 0, "k",
       std::string("k\0", 2)},
      {"prefix", [&] { EXPECT_TRUE(kv->Get(bg, "ab", {WithPrefix()})); }, 4, 0, "ab", "ac"},
      {"prefix 0xFF", [&] { EXPECT_TRUE(kv->Get(bg, "\xff", {WithPrefix()})); }, 4, 0, "\xff",
       ""},
      {"whole store", [&] { EXPECT_TRUE(kv->Get(bg, std::string(1, '\0'), {WithFromKey()})); },
       4, 0, std::string(1, '\0'), ""},
      {"continue", [&] { EXPECT_TRUE(kv->Get(bg, "ab", {WithPrefix(), WithContinue("ab/5")})); },
       4, 4, "ab/5", "ac"},
      {"delete", [&] { EXPECT_TRUE(kv->Delete(bg, "exists")); }, 6, 16, "exists", ""},
      {"multi delete",
       [&] { EXPECT_EQ(Code(Err(kv->MultiDelete(bg, {KV{"k"}}))), std::nullopt); },
       6, 0, "k", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = Sent().size();
    c.call();
    auto s = Sent();
    // Exactly one new request; stopping here also keeps back() off an empty vector.
    ASSERT_EQ(s.size(), before + 1);
    const auto& r = s.back();
    EXPECT_EQ(r.op, c.op);
    EXPECT_EQ(r.flags, c.flags);
    EXPECT_EQ(r.max_size, node.client->MaxMsgSize());
    ASSERT_EQ(r.items.size(), 1u);
    EXPECT_EQ(r.items[0].key, c.key);
    EXPECT_EQ(r.items[0].value, c.value);
    EXPECT_EQ(r.items[0].ttl, c.ttl);
  }
}

// A watch is sent as a range even for one key, and the request carries the storage generation to
// watch from.
TEST_F(KvTest, WatchWireForm) {
  struct Case {
    const char* name;
    std::string key;
    OpOpts opts;
    std::string end;
  };
  const Case cases[] = {{"one key", "k", {}, std::string("k\0", 2)},
                        {"prefix", "ab", {WithPrefix()}, "ac"}};
  // Counts held requests over both rows: 1 in the first, 2 in the second.
  size_t held = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ch, stop] = kv->Watch(bg, c.key, c.opts);
    fx.cluster->BlockUntilHeld(++held);  // a stopped watch's request stays held
    stop();
    // The first response taken must already be the final one, as nothing was written for the watch
    // to report.
    auto fin = ch.Recv();
    ASSERT_TRUE(fin && fin->Closed);
    auto w = SentOp(5);
    ASSERT_FALSE(w.empty());
    EXPECT_EQ(w.back().items[0].key, c.key);
    EXPECT_EQ(w.back().items[0].value, c.end);
    // Nothing writes during this test, so the generation of the watch's first read is still the
    // cluster's current one.
    EXPECT_EQ(w.back().storgen, fx.cluster->Generation());
  }
}

// Follows the generation through a series of calls. If the first put yields G, the keep-alive
// leaves it at G, the two items of the multi put get G+1 and G+2, and the delete gets G+3. An
// extra write between these steps would shift the later numbers.
TEST_F(KvTest, Results) {
  auto p = kv->Put(bg, "a", "1", {WithItemFlags(ItemFlagExpireOnMasterChange), WithTTL(5s)});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Generation, fx.cluster->Generation());
  EXPECT_EQ(p->StorageGeneration, p->Generation);
  auto g = kv->Get(bg, "a");
  ASSERT_TRUE(g);
  // KV equality compares each field, so this also proves that the flag (2) and the TTL survive the
  // round trip.
  EXPECT_EQ(g->KVs, (std::vector<KV>{KV{"a", "1", p->Generation, 2, 5s}}));
  auto ka = kv->KeepAlive(bg, "a");
  ASSERT_TRUE(ka);
  EXPECT_EQ(ka->Generation, p->Generation);
  auto mp = kv->MultiPut(bg, {KV{"b", "2"}, KV{"c", "3"}});
  ASSERT_TRUE(mp);
  EXPECT_EQ(mp->Items, (std::vector<Item>{{"b", p->Generation + 1}, {"c", p->Generation + 2}}));
  auto d = kv->Delete(bg, "a", {WithItemGeneration(p->Generation)});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Generation, p->Generation + 3);
}

// The failing rows must leave the store as it was: "b" has to be still absent when the last line
// creates it.
TEST_F(KvTest, ErrorCodes) {
  fx.cluster->Put("a", "1");
  struct Case {
    const char* name;
    std::function<base::Error()> call;
    uint32_t code;
  };
  const Case cases[] = {
      {"create of an existing key", [&] { return Err(kv->Create(bg, "a", "2")); },
       70},
      {"put with a wrong generation",
       [&] { return Err(kv->Put(bg, "a", "2", {WithItemGeneration(3)})); }, 203},
      {"delete of a missing key", [&] { return Err(kv->Delete(bg, "b")); }, 8},
      {"get of a missing key", [&] { return Err(kv->Get(bg, "b")); }, 8},
  };
  // A call that succeeds has no code, so it fails this comparison too.
  for (const auto& c : cases) EXPECT_EQ(Code(c.call()), c.code) << c.name;
  EXPECT_TRUE(kv->Create(bg, "b", "1"));
}

// A multi put of exactly the connection's limit passes; one byte more is refused before anything
// is submitted.
TEST_F(KvTest, MultiItemSizeLimit) {
  const uint32_t max = node.client->MaxMsgSize();
  // The fixed cost is 104 + 2 * 57 = 218 bytes. With a max of 1000 the values share 782 bytes, 391
  // each; with extra = 1 they share 783, split into 391 and 392, for a total of 1001.
  auto items = [&](uint64_t extra) {
    // Two items whose total with the message part is max + extra.
    uint64_t valueBytes = max - 104 - 2 * (56 + 1) + extra;
    return std::vector<KV>{KV{"x", std::string(valueBytes / 2, 'v')},
                           KV{"y", std::string(valueBytes - valueBytes / 2, 'v')}};
  };
  EXPECT_TRUE(kv->MultiPut(bg, items(0)));
  auto before = sim::GetCounters();
  auto over = kv->MultiPut(bg, items(1));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), ErrMaxMessageSize);
  EXPECT_EQ(over.error().Text(), "kv: max message size exceeded");
  // An unchanged counter shows that the size was refused on the client's side.
  EXPECT_EQ(sim::GetCounters().submitted, before.submitted);
}

// Each row overwrites one field of an otherwise good reply and expects code 2. The three stored
// items take 56 + 3 + 1 = 60 bytes each, 180 together.
TEST_F(KvTest, MalformedReplies) {
  for (const char* k : {"k/a", "k/b", "k/c"}) fx.cluster->Put(k, "v");
  struct Case {
    const char* name;
    size_t offset;  // in the reply; items start at 104
    uint32_t value;
    bool put;  // the request is a PUT, else a ranged GET of k/
  };
  // Against those sizes: 4096 item bytes exceed the reply, 40 is below the 56-byte header, 61 is
  // not 56 + 3 + 1, and a value at offset 9 with length 1 ends past the 4 bytes of payload. The
  // last item starts at 120, and 120 + 70 = 190 passes 180.
  const Case cases[] = {
      {"item bytes beyond the reply", 100, 4096, false},
      {"item size below its header", 104 + 36, 40, false},
      {"item size not header plus key and value", 104 + 36, 61, false},
      {"value outside the item", 104 + 44, 9, false},
      {"last item overruns", 104 + 2 * 60 + 36, 70, false},
      {"write reply without an item", 100, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fx.cluster->SetReplyHook([&](std::string& r) { sim::Store32(r, c.offset, c.value); });
    base::Error e = c.put ? Err(kv->Put(bg, "k/a", "w"))
                          : Err(kv->Get(bg, "k/", {WithPrefix()}));
    EXPECT_EQ(Code(e), 2u);
  }
  // A page that says More with no item ends a full read.
  fx.cluster->SetReplyHook([](std::string& r) {
    // Sets the reply flags to ReplyFlagMore and the item bytes to 0. Such a page names no last key
    // to continue from.
    sim::Store32(r, 52, 1);
    sim::Store32(r, 100, 0);
  });
  EXPECT_EQ(Code(Err(kv->GetFull(bg, "k/", {WithPrefix()}))), 2u);
}

// A reply written by hand, read in place as the library hands it over.
std::string* handReply = nullptr;
// Returns a pointer into handReply, which must be set and must not be resized while the message is
// in use.
void* HandChunk(qel_msg*, size_t off) { return handReply->data() + off; }

TEST(OnEachItem, HandsOverTheItemsBeforeAnOverrun) {
  std::string r = sim::Reply(std::string(104, '\0'), 0, 9,
                             {sim::WireItem{5, 0, 0, "a", "1"}, sim::WireItem{6, 0, 0, "b", "2"}});
  // The first item takes 56 + 1 + 1 = 58 bytes, so the second one's size field lies at 104 + 58 +
  // 36. Its claim of 200 ends at 258, past the 116 item bytes.
  sim::Store32(r, 104 + 58 + 36, 200);  // the second item claims more than there is
  handReply = &r;
  qel_msg m{};
  m.get_chunk = HandChunk;
  std::vector<std::string> keys;
  base::Error e = onEachItem(qel_io::rpc::Msg(&m), [&](const KV& kv) -> base::Error {
    keys.push_back(kv.Key);
    return nullptr;
  });
  EXPECT_EQ(Code(e), 2u);
  EXPECT_EQ(keys, std::vector<std::string>{"a"});
}

// In "a\xff" the last byte cannot grow, so it is dropped and "a" becomes "b"; with nothing but
// 0xFF bytes no successor is left.
TEST(Prefix, Successor) {
  const std::pair<std::string, std::string> cases[] = {
      {"ab", "ac"}, {"a\xff", "b"}, {"\xff", ""}, {"\xff\xff", ""}, {"a\xfe\xff", "a\xff"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(getPrefix(in), out) << in;
}

TEST(KvDeathTest, ProgrammingErrorsAbort) {
  // The threadsafe style runs the test binary anew for each death check instead of going on in a
  // forked copy of a process that may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    Op op;
    bool multi;
    OpOpts opts;
    const char* text;
  };
  // text is matched anywhere in the error output, so the beginning of a message is enough.
  const Case cases[] = {
      {"empty key", OpPut, false, {}, "kv: empty key"},
      {"range on put", OpPut, false, {WithPrefix()}, "kv: range requests can be used only"},
      {"item above storage generation", OpGet, false,
       {WithStorageGeneration(2), WithItemGeneration(3)},
       "kv: item generation can't be greater than storage generation"},
      {"continue without range", OpGet, false, {WithContinue("x")},
       "kv: WithContinue can only be used with ranged requests"},
      {"multi get", OpGet, true, {}, "kv: incorrect MULTI command, only PUT and DELETE"},
      {"multi item flags", OpPut, true, {WithItemFlags(2)},
       "kv: non-empty item flags for multi command"},
      {"multi item generation", OpPut, true, {WithItemGeneration(2)},
       "kv: non-zero item generation for multi command"},
      {"multi ttl", OpPut, true, {WithTTL(2s)}, "kv: non-zero TTL for multi command"},
  };
  for (const auto& c : cases) {
    opCtx ctx;
    ctx.op = c.op;
    ctx.multi = c.multi;
    // Gives the row a key that gets past the key checks: an empty one would abort a single request
    // before the check under test, and a non-empty one would do so for some multi requests.
    if (!c.multi && std::string_view(c.name) != "empty key") ctx.key = "k";
    // Applied after the key is set, as in makeCtx, because WithPrefix reads it.
    for (const auto& o : c.opts) o(ctx);
    EXPECT_DEATH(ctx.prepare(), c.text) << c.name;
  }
  EXPECT_DEATH(Client::NewClient(nullptr, base::SystemClock()), "kv: mds is nil");
  sim::testing::ClusterFixture fx("kv-death");
  // The builder takes a metadata-server client, so these two cases need a running node.
  sim::testing::Node n(fx.name, fx.clock);
  EXPECT_DEATH(newMultiMessage(*n.client, OpPut, {}, {}), "kv: zero items in multi command");
  // The first item is valid; the abort comes while the second is being encoded.
  EXPECT_DEATH(newMultiMessage(*n.client, OpPut, {KV{"a"}, KV{""}}, {}), "kv: empty key in item");
}

}  // namespace
}  // namespace korvel::kvstore
