/*
 * Pins the three per-node key layouts as literal strings, so that a changed prefix or separator
 * fails here although every caller still compiles.
 */
#include "pkg/korvel/kvclient/keygen.h"

#include <gtest/gtest.h>

namespace korvel::kvclient {
namespace {

TEST(KeyGen, Layout) {
  EXPECT_EQ(KeyGen::InboxKey("0123456789abcdef"), "/ha/korvel/members/inbox/0123456789abcdef");
  EXPECT_EQ(KeyGen::OutboxKey("0123456789abcdef"), "/ha/korvel/members/outbox/0123456789abcdef");
  EXPECT_EQ(KeyGen::BootKey("0123456789abcdef"), "/ha/korvel/members/boot/0123456789abcdef");
}

}  // namespace
}  // namespace korvel::kvclient
