/*
 * Checks three parts of the key-value client: the sort of a range result, the names of watch event
 * types, and an error that carries a cause and a restart flag. The tests share no state.
 */
#include "pkg/keyvalue/key_value.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/keyvalue/error.h"

namespace korvel::keyvalue {
namespace {

TEST(RangeResult, SortIsStableByGeneration) {
  RangeResult r;
  for (auto [g, k] : std::vector<std::pair<uint64_t, std::string>>{
           {5, "e"}, {2, "b1"}, {9, "z"}, {2, "b2"}, {1, "a"}, {2, "b3"}}) {
    r.Kvs.push_back(KeyValue{.Generation = g, .Key = k});
  }
  // The three entries of generation 2 were pushed as b1, b2, b3 and must keep that order; an
  // unstable sort could swap them.
  r.Sort();
  std::vector<std::string> keys;
  for (const auto& kv : r.Kvs) keys.push_back(kv.Key);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b1", "b2", "b3", "e", "z"}));
}

TEST(KeyWatchEventType, Text) {
  EXPECT_EQ(Text(KeyDeleted), "KeyDeleted");
  EXPECT_EQ(Text(KeyPut), "KeyPut");
  EXPECT_EQ(Text(KeyExpired), "KeyExpired");
  EXPECT_EQ(Text(WatchError), "WatchError");
  EXPECT_EQ(Text(static_cast<KeyWatchEventType>(4)), "Unknown");
}

TEST(Error, KeepsCauseAndRestartFlag) {
  auto cause = base::New("qel error 4: connection lost");
  auto err = base::Wrapf(NewRestartError(cause), "reading state: {}", cause);
  // The restart error lies beneath the Wrapf layer, so As has to search the chain, not just the
  // outermost error.
  const auto* kv = base::As<Error>(err);
  ASSERT_NE(kv, nullptr);
  EXPECT_TRUE(kv->NeedsRestart());
  EXPECT_EQ(kv->OriginalError(), cause);
  EXPECT_EQ(kv->Text(), "qel error 4: connection lost");
  EXPECT_TRUE(base::Is(err, cause));
  EXPECT_FALSE(base::As<Error>(base::Error::Make<Error>(cause, false))->NeedsRestart());
  EXPECT_EQ(base::As<Error>(cause), nullptr);
}

}  // namespace
}  // namespace korvel::keyvalue
