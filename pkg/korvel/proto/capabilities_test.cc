/*
 * Checks the capability list and the annotation map that stores it as text, mostly through tables
 * of input and expected value. Several rows pin behaviour that looks surprising, such as kept
 * spaces, kept duplicates and a comparison that depends on which side is asked, so that a tidier
 * implementation would fail here.
 */
#include "pkg/korvel/proto/capabilities.h"

#include <gtest/gtest.h>

#include "pkg/korvel/proto/annotations.h"
#include "pkg/korvel/proto/version.h"

namespace korvel::proto {
namespace {

TEST(Capabilities, FromString) {
  struct Case {
    std::string text;
    Capabilities want;
  } cases[] = {
      {"", {}},
      {",basic,,pr,", {"basic", "pr"}},
      {"basic, pr", {"basic", " pr"}},  // no trimming: the second entry keeps its space
      {"pr,basic,pr", {"pr", "basic", "pr"}},
      {",", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NewCapabilitiesFromString(c.text), c.want) << c.text;
  }
  EXPECT_EQ((Capabilities{"basic", "pr"}).ToString(), "basic,pr");
  EXPECT_EQ(Capabilities{}.ToString(), "");
}

TEST(Capabilities, SetOperations) {
  // The names spell out the entries in order, b for basic and p for pr, so bpb holds basic twice.
  const Capabilities bpb{"basic", "pr", "basic"}, pb{"pr", "basic"}, bb{"basic", "basic"},
      bp{"basic", "pr"}, b{"basic"}, none{};
  struct Case {
    const char* what;
    bool got, want;
  } cases[] = {
      {"Contain exact", bp.Contain("pr"), true},
      {"Contain is case-sensitive", b.Contain("Basic"), false},
      {"Include subset", bp.Include(b), true},
      {"Include missing", b.Include(bp), false},
      {"Include empty", none.Include(none), true},
      {"Equal same set other order", bp.Equal(pb), true},
      {"Equal basic,basic with basic,pr", bb.Equal(bp), false},
      {"Equal basic,pr with basic,basic", bp.Equal(bb), true},  // deliberately asymmetric
      {"Equal needs the same size", b.Equal(bb), false},
      {"IsEmpty", none.IsEmpty() && !b.IsEmpty(), true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;

  // All three entries of bpb occur in pb, so nothing is dropped and basic stays doubled, although
  // pb has it once. Asking pb instead would give two entries.
  EXPECT_EQ(bpb.Intersection(pb), bpb);  // this list's order and duplicates
  EXPECT_EQ(pb.Intersection(b), b);
  EXPECT_TRUE(b.Intersection(none).empty());
}

TEST(Capabilities, SupportedAndBase) {
  // Comparing the joined text pins the order as well as the contents; inserting or moving an entry
  // fails this line.
  EXPECT_EQ(SupportedCapabilities().ToString(), "basic,gc:rsp,ob:nsag,pr,ob:nst,ob:rlg,ob:air");
  EXPECT_EQ(BaseCapabilities(), Capabilities{"basic"});
  // Stamping: the supported entries the cluster has, in supported order.
  EXPECT_EQ(SupportedCapabilities().Intersection({"ob:rlg", "xyz", "basic"}),
            (Capabilities{"basic", "ob:rlg"}));
}

TEST(Annotations, Operations) {
  Annotations a;
  // A new map has none of the keys, so these checks cover the missing-key result of each reader:
  // an empty list, an empty name and roles that are not disabled.
  EXPECT_TRUE(a.IsEmpty());
  EXPECT_TRUE(a.GetCapabilities().empty());
  EXPECT_EQ(a.GetHostname(), "");
  EXPECT_FALSE(a.AreRolesDisabled());

  a.SetCapabilities({"basic", "pr"});
  a["node-hostname"] = "n1";
  EXPECT_EQ(a.at("node-capabilities"), "basic,pr");
  EXPECT_EQ(a.GetCapabilities(), (Capabilities{"basic", "pr"}));
  EXPECT_EQ(a.GetHostname(), "n1");

  Annotations copy = a.Clone();
  copy["node-hostname"] = "n2";
  // The original keeps "n1" after the copy was changed, so Clone shares no storage with it.
  EXPECT_EQ(a.GetHostname(), "n1");

  struct Case {
    const char* value;
    bool disabled;
  } cases[] = {{"", false}, {"no", false}, {"yes", true}, {"No", true}, {"0", true}};
  // Only the empty value and the exact text "no" leave roles enabled; "No" and "0" both disable
  // them.
  for (const auto& c : cases) {
    a["node-disable-roles"] = c.value;
    EXPECT_EQ(a.AreRolesDisabled(), c.disabled) << c.value;
  }
  a.DisableRoles();
  EXPECT_EQ(a.at("node-disable-roles"), "yes");
  a.EnableRoles();
  EXPECT_EQ(a.at("node-disable-roles"), "no");
}

// The literal has to be changed together with the constant.
TEST(PackageVersion, FixedAtBuild) { EXPECT_EQ(PackageVersion, "1.19.206"); }

}  // namespace
}  // namespace korvel::proto
