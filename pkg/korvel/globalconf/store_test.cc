/*
 * Runs Load and Store against a fake key-value client, checking how the generation guard settles
 * two writers that read the same record and which stored values Load refuses.
 */
#include "pkg/korvel/globalconf/store.h"

#include <gtest/gtest.h>

#include "pkg/keyvalue/backend/fake/client.h"
#include "pkg/korvel/globalconf/monitor.h"
#include "pkg/korvel/kvclient/zlib_stream.h"

namespace korvel::globalconf {
namespace {

TEST(StoreTest, ConcurrentWriterBetweenLoadAndStore) {
  keyvalue::fake::Client kv;
  auto ctx = base::Background();
  auto first = Load(ctx, kv);
  ASSERT_TRUE(first.has_value());
  ASSERT_FALSE(Store(ctx, kv, *first));  // create-only: nobody wrote yet

  // Both copies are read at the same generation, so whichever is stored first moves the item on
  // and leaves the other copy's guard stale.
  auto mine = Load(ctx, kv);
  auto theirs = Load(ctx, kv);
  ASSERT_TRUE(mine && theirs);
  ASSERT_NE(mine->Generation(), 0u);
  theirs->WatchdogTimeout = 20;
  ASSERT_FALSE(Store(ctx, kv, *theirs));
  mine->WatchdogTimeout = 30;
  EXPECT_TRUE(Store(ctx, kv, *mine));  // the guard holds the generation mine was read at
  // The refused write changed nothing: the value is 20 from theirs, not 30.
  EXPECT_EQ(Load(ctx, kv)->WatchdogTimeout, 20u);
  // A second create-only write of defaults is refused as well.
  EXPECT_TRUE(Store(ctx, kv, Config()));
}

TEST(StoreTest, LoadRefusals) {
  struct Case {
    const char* name;
    std::string value;
    std::string err;
  } cases[] = {
      {"not zlib", "{}", "cannot decode"},
      {"unknown capability", *kvclient::Deflate(R"({"capabilities":["basic","zz"]})"),
       "global config has unsupported capabilities"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    keyvalue::fake::Client kv;
    ASSERT_FALSE(kv.Put(base::Background(), kConfigKey, c.value));
    auto got = Load(base::Background(), kv);
    ASSERT_FALSE(got.has_value());
    // Compares just the leading part, so a decoding error may carry more detail after the expected
    // words.
    EXPECT_EQ(got.error().Text().substr(0, c.err.size()), c.err);
  }
}

}  // namespace
}  // namespace korvel::globalconf
