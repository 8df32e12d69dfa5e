/*
 * Walks one table through filing, lookup, replacement and removal until it is empty again, then
 * checks a source filed with no resources. The steps build on each other, so their order matters.
 */
#include "pkg/korvel/globalstate/transition.h"

#include <gtest/gtest.h>

namespace korvel::globalstate {
namespace {

TEST(Transition, AddDeleteAndQueries) {
  Transition t = NewTransition();
  t.Add("n1", "n2", {{"nfs-1", {1, "/a", std::nullopt}}, {"nfs-2", {2, "/b", std::nullopt}}});
  t.Add("broken", "n2", {{"smb-1", {0, "/c", std::nullopt}}});
  t.Add("n1", "n3", {{"nfs-3", {0, "/d", std::nullopt}}});

  EXPECT_EQ(t.GetResource("nfs-2", "n1", "n2"), (Resource{2, "/b", std::nullopt}));
  // n1 does have a map under n3, but nfs-2 is not in it.
  EXPECT_FALSE(t.GetResource("nfs-2", "n1", "n3"));
  EXPECT_FALSE(t.GetResource("nfs-2", "x", "n2"));
  EXPECT_TRUE(t.ResourceExists("smb-1"));
  EXPECT_FALSE(t.ResourceExists("smb-2"));
  EXPECT_FALSE(t.Complete("n1"));

  t.Add("n1", "n3", {{"nfs-4", {0, "/e", std::nullopt}}});  // replaces the earlier map
  EXPECT_FALSE(t.ResourceExists("nfs-3"));

  // Neither this call nor the next may change the table: first the name is missing, then the
  // target.
  t.Delete("missing", "n1", "n2");
  t.Delete("nfs-1", "nowhere", "n9");
  t.Delete("nfs-1", "n1", "n2");
  t.Delete("nfs-2", "n1", "n2");  // last of the source: the source goes
  ASSERT_TRUE(t.contains("n2"));
  EXPECT_FALSE(t.at("n2").contains("n1"));
  t.Delete("nfs-4", "n1", "n3");  // last source of the target: the target goes
  EXPECT_FALSE(t.contains("n3"));
  EXPECT_TRUE(t.Complete("n1"));
  EXPECT_FALSE(t.Complete("broken"));
  t.Delete("smb-1", "broken", "n2");
  EXPECT_TRUE(t.empty());
}

TEST(Transition, EmptyMapCountsAsComplete) {
  Transition t;
  // The pair is filed all the same, but with nothing to move.
  t.Add("n1", "n2", {});
  EXPECT_TRUE(t.Complete("n1"));
}

}  // namespace
}  // namespace korvel::globalstate
