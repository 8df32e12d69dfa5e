/*
 * Tests building, refreshing, patching and comparing node annotations. Host and NoHost replace the
 * operating system's host name, which keeps expected maps independent of the machine. WithNsag and
 * WithoutNsag pick the form of the request that UpdateRuntime fills, and one test feeds that
 * request to Patch to show that the two fit together.
 */
#include "pkg/korvel/annotations/annotations.h"

#include <gtest/gtest.h>

#include "pkg/korvel/proto/version.h"

namespace korvel::annotations {
namespace {

const std::string kCaps = "basic,gc:rsp,ob:nsag,pr,ob:nst,ob:rlg,ob:air";
const std::string kVersion(proto::PackageVersion);

HostnameSource Host(std::string h) {
  return [h] { return std::optional<std::string>(h); };
}
std::optional<std::string> NoHost() { return std::nullopt; }

proto::Capabilities WithNsag() { return proto::SupportedCapabilities(); }
proto::Capabilities WithoutNsag() { return proto::NewCapabilitiesFromString("basic,pr"); }

TEST(Make, RuntimeAnnotations) {
  EXPECT_EQ(Make(Host("h1")), (proto::Annotations{{"node-capabilities", kCaps},
                                                  {"node-hostname", "h1"},
                                                  {"package-version", kVersion}}));
  EXPECT_EQ(Make(NoHost),
            (proto::Annotations{{"node-capabilities", kCaps}, {"package-version", kVersion}}));
  // The default source asks the operating system, so the expected name is obtained the same way;
  // value_or covers a machine that gives none.
  EXPECT_EQ(Make().GetHostname(), OSHostname().value_or(""));
}

TEST(UpdateRuntime, CurrentAnnotationsNeedNoUpdate) {
  // The capabilities are the supported ones in reverse order, which still counts as current.
  const proto::Annotations current{
      {"node-capabilities", "ob:air,ob:rlg,ob:nst,pr,ob:nsag,gc:rsp,basic"},
      {"package-version", kVersion},
      {"node-hostname", "h1"},
      {"node-roles", "a"}};
  for (const HostnameSource& host : {Host("h1"), HostnameSource(NoHost)}) {
    proto::NodeSetAnnotations payload;
    payload.NodeId = "n1";
    EXPECT_FALSE(UpdateRuntime(payload, &current, WithNsag(), host));
    EXPECT_EQ(payload, (proto::NodeSetAnnotations{{}, {}, "n1"}));
  }
}

TEST(UpdateRuntime, GuardedPatchWithNsag) {
  const proto::Annotations current{{"node-capabilities", kCaps}, {"package-version", kVersion}};
  proto::NodeSetAnnotations payload;
  payload.NodeId = "n1";
  ASSERT_TRUE(UpdateRuntime(payload, &current, WithNsag(), Host("h2")));
  // Only the host name differs, and it is absent from current, so its guard is empty text.
  EXPECT_EQ(payload.Guard, (proto::Annotations{{"node-hostname", ""}}));
  EXPECT_EQ(payload.Annotations, (proto::Annotations{{"node-hostname", "h2"}}));
  EXPECT_EQ(payload.NodeId, "n1");

  proto::Annotations target = current;
  // Applies the request to the state it was computed from: the empty guard matches the absent key,
  // and the two entries grow to three.
  ASSERT_TRUE(Patch(target, payload.Guard, payload.Annotations));
  EXPECT_EQ(target.GetHostname(), "h2");
  EXPECT_EQ(target.size(), 3u);
}

// Capabilities and version are stale while the host name matches. The payload still carries h1 and
// the roles, because without ob:nsag it holds the complete map.
TEST(UpdateRuntime, FullReplacementWithoutNsag) {
  const proto::Annotations current{{"node-capabilities", "basic,pr"},
                                   {"package-version", "0.1"},
                                   {"node-hostname", "h1"},
                                   {"node-roles", "a,b"}};
  proto::NodeSetAnnotations payload;
  ASSERT_TRUE(UpdateRuntime(payload, &current, WithoutNsag(), Host("h1")));
  EXPECT_TRUE(payload.Guard.empty());
  EXPECT_EQ(payload.Annotations, (proto::Annotations{{"node-capabilities", kCaps},
                                                     {"package-version", kVersion},
                                                     {"node-hostname", "h1"},
                                                     {"node-roles", "a,b"}}));
}

// A null map reads as empty, so both runtime values are new and both guards are empty; with no
// host name there is no third entry.
TEST(UpdateRuntime, AbsentAnnotationsGetEverything) {
  proto::NodeSetAnnotations payload;
  ASSERT_TRUE(UpdateRuntime(payload, nullptr, WithNsag(), NoHost));
  EXPECT_EQ(payload.Guard,
            (proto::Annotations{{"node-capabilities", ""}, {"package-version", ""}}));
  EXPECT_EQ(payload.Annotations,
            (proto::Annotations{{"node-capabilities", kCaps}, {"package-version", kVersion}}));
}

TEST(Patch, GuardComparesByMeaning) {
  struct Case {
    proto::Annotations target;
    proto::Annotations guard;
    bool want;
  };
  // An absent key satisfies an empty guard, and a patch without a guard is applied
  // unconditionally. Host names that differ in case do not match, since they are compared as exact
  // text.
  const Case cases[] = {
      {{{"node-roles", "a,b"}}, {{"node-roles", "b,a"}}, true},
      {{{"node-roles", "a,b,c"}}, {{"node-roles", "b,a"}}, false},
      {{{"node-capabilities", "pr,basic"}}, {{"node-capabilities", "basic,pr,"}}, true},
      {{{"node-hostname", "h"}}, {{"node-hostname", "H"}}, false},
      {{}, {{"node-disable-roles", ""}}, true},
      {{{"x", "1"}}, {}, true},
  };
  const proto::Annotations patch{{"node-roles", "z"}};
  for (const auto& c : cases) {
    proto::Annotations target = c.target;
    EXPECT_EQ(Patch(target, c.guard, patch), c.want);
    if (c.want) {
      EXPECT_EQ(target.at("node-roles"), "z");
      // The patch replaces node-roles where present and adds it otherwise: {x} grows from 1 entry
      // to 2, {node-roles} stays at 1.
      EXPECT_EQ(target.size(), c.target.size() + (c.target.contains("node-roles") ? 0 : 1));
    } else {
      EXPECT_EQ(target, c.target);
    }
  }
}

TEST(Equal, ByKey) {
  struct Case {
    std::string key, a, b;
    bool want;
  };
  // Empty pieces do not count in capability lists, so ",basic,,pr" matches "pr,basic", while a
  // trailing comma makes role lists differ.
  const Case cases[] = {
      {"node-roles", "x,x", "x,y", true},
      {"node-roles", "x,y", "x,x", false},
      {"node-roles", "a,b", "a,b,", false},
      {"node-capabilities", "basic,pr", "basic,basic", true},
      {"node-capabilities", "basic,basic", "basic,pr", false},
      {"node-capabilities", ",basic,,pr", "pr,basic", true},
      {"package-version", "1.0", "1.0 ", false},
      {"node-disable-roles", "no", "no", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(annotations::equal(c.key, c.a, c.b), c.want) << c.key << ": " << c.a << " vs " << c.b;
  }
}

}  // namespace
}  // namespace korvel::annotations
