/*
 * Checks both paths of the multi-item write against an in-memory store. The wrapper around that
 * store injects failures and counts calls, so the tests can tell which Puts were tried, while
 * reads of the store itself show what was kept. The last test swaps in a client that also has the
 * batch interface and proves that single Puts are then bypassed.
 */
#include "pkg/keyvalue/client/put_multiple.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/keyvalue/backend/fake/client.h"
#include "pkg/keyvalue/backend/fake/faulty.h"

namespace korvel::keyvalue::client {
namespace {

using namespace std::chrono_literals;
using fake::Faulty;

const base::Context kBg = base::Background();

TEST(PutMultiple, SingleWritesStopAtTheFirstFailure) {
  auto store = std::make_shared<fake::Client>();
  Faulty f(store);
  auto boom = base::New("boom");
  // Only the Put of "/b" fails, so the loop should make two calls: "/a" succeeds, "/b" returns
  // boom, and "/c" is not reached.
  f.Inject(Faulty::Op::Put, {.err = boom, .key = "/b"});
  std::vector<KeyValue> items{
      {.Key = "/a", .Value = "1"}, {.Key = "/b", .Value = "2"}, {.Key = "/c", .Value = "3"}};
  EXPECT_EQ(PutMultiple(kBg, f, items), boom);
  EXPECT_EQ(store->Get(kBg, "/a").value().Kvs.size(), 1u);  // stays written
  EXPECT_TRUE(store->Get(kBg, "/c").value().Kvs.empty());   // never tried
  EXPECT_EQ(f.Calls(Faulty::Op::Put), 2);
}

TEST(PutMultiple, SingleWritesCarryEachItemsGuardTTLAndOptions) {
  struct Case {
    std::string name;
    std::vector<KeyValue> items;
    std::string text;  // empty: success
  };
  const Case cases[] = {
      {"empty list", {}, ""},
      {"matching guard and a TTL", {{.Generation = 1, .Key = "/k", .Value = "n", .TTL = 5s}}, ""},
      {"stale guard",
       {{.Generation = 7, .Key = "/k", .Value = "n"}},
       "stored generation (1) differs from the provided one (7)"},
      {"create-only item",
       {{.Key = "/k", .Value = "n", .Ops = {WithCreate()}}},
       "key already exists"},
      {"empty value", {{.Key = "/e"}}, ""},
  };
  for (const auto& c : cases) {
    fake::Client store;
    // A fresh store per case puts "/k" at generation 1, which is why guard 1 matches and guard 7
    // is refused.
    ASSERT_FALSE(store.Put(kBg, "/k", "old"));
    auto err = PutMultiple(kBg, store, c.items);
    EXPECT_EQ(err ? err.Text() : "", c.text) << c.name;
    for (const auto& kv : c.items) {
      auto r = store.Get(kBg, kv.Key).value();
      ASSERT_EQ(r.Kvs.size(), 1u) << c.name;
      // A refused write must leave "old" in place; a successful one must show the item's value,
      // even an empty one.
      EXPECT_EQ(r.Kvs[0].Value, err ? "old" : kv.Value) << c.name;
      if (!err) {
        EXPECT_EQ(r.Kvs[0].TTL, kv.TTL) << c.name;
      }
    }
  }
}

// A client that offers the atomic form.
class Atomic : public Faulty, public MultipleOps {
 public:
  Atomic() : Faulty(std::make_shared<fake::Client>()) {}
  base::Error DeleteMultiple(const base::Context&, const std::vector<KeyValue>&,
                             const KVOptions& = {}) override {
    return nullptr;
  }
  base::Error PutMultiple(const base::Context&, const std::vector<KeyValue>& kvs,
                          const KVOptions& opts = {}) override {
    got = kvs.size();
    gotOpts = opts.size();
    return answer;
  }
  // Starting at 99 makes the later check for 0 meaningful: only a call that passed no options can
  // produce it.
  size_t got = 0, gotOpts = 99;
  base::Error answer = base::New("atomic write refused");
};

TEST(PutMultiple, UsesTheAtomicFormWhenOffered) {
  Atomic a;
  std::vector<KeyValue> items{{.Key = "/a"}, {.Key = "/b"}};
  EXPECT_EQ(client::PutMultiple(kBg, a, items), a.answer);
  EXPECT_EQ(a.got, 2u);
  EXPECT_EQ(a.gotOpts, 0u);
  // The refused batch must not be retried as single writes.
  EXPECT_EQ(a.Calls(Faulty::Op::Put), 0);
}

}  // namespace
}  // namespace korvel::keyvalue::client
