/*
 * Checks the three ways to make a locator: all nodes under the default prefix, a single node, and
 * a custom prefix and last component. Each test looks at Prefix as well as Parse, since one
 * selects the keys to read and the other decides which of them count.
 */
#include "pkg/heartbeat/locator.h"

#include <gtest/gtest.h>

namespace korvel::heartbeat {
namespace {

TEST(Locator, ParsesOnlyWellFormedKeys) {
  struct Case {
    std::string key;
    bool ok;
    std::string node, client;
  };
  // Each rejected key breaks one rule: a longer or different last component, a character outside
  // the allowed set, an empty client id, an extra component, a non-ASCII letter, or text before
  // the prefix.
  const Case cases[] = {
      {"/ha/client/00000000000000a1/17/heartbeat", true, "00000000000000a1", "17"},
      {"/ha/client/AbC9/x1/heartbeat", true, "AbC9", "x1"},
      {"/ha/client/00000000000000a1/17/heartbeatx", false},
      {"/ha/client/00000000000000a1/17/other", false},
      {"/ha/client/00000000000000a1/1-7/heartbeat", false},
      {"/ha/client/00000000000000a1//heartbeat", false},
      {"/ha/client/00000000000000a1/17/x/heartbeat", false},
      {"/ha/client/\xc3\xa9/17/heartbeat", false},
      {"x/ha/client/00000000000000a1/17/heartbeat", false},
  };
  auto all = DefaultLocator();
  EXPECT_EQ(all->Prefix(), "/ha/client");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // The value is arbitrary, since matching depends on the key alone.
    auto got = all->Parse(c.key, "ignored");
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(got->NodeId, c.node);
      EXPECT_EQ(got->ClientId, c.client);
    }
  }
}

TEST(Locator, NodeLocatorKeepsToItsNode) {
  auto l = newNodeLocator("00000000000000a1");
  EXPECT_EQ(l->Prefix(), "/ha/client/00000000000000a1");
  auto got = l->Parse("/ha/client/00000000000000a1/17/heartbeat", "");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->NodeId, "00000000000000a1");
  EXPECT_EQ(got->ClientId, "17");
  // Differs from the locator's node only in the last digit, so the whole id has to match.
  EXPECT_FALSE(l->Parse("/ha/client/00000000000000a2/17/heartbeat", ""));
  EXPECT_FALSE(l->Parse("/ha/client/00000000000000a1/1_7/heartbeat", ""));
}

TEST(Locator, MountClientLocatorOverOtherLayouts) {
  auto l = NewMountClientLocator("/x", "beat");
  EXPECT_EQ(l->Prefix(), "/x");
  auto got = l->Parse("/x/n1/c1/beat", "");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->NodeId, "n1");
  EXPECT_EQ(got->ClientId, "c1");
  // A key of the default layout must fail here, which shows that the given prefix and name replace
  // the defaults.
  EXPECT_FALSE(l->Parse("/ha/client/n1/c1/heartbeat", ""));
}

}  // namespace
}  // namespace korvel::heartbeat
