#include "pkg/korvel/node-roles/node_roles.h"

#include <gtest/gtest.h>

namespace korvel::node_roles {
namespace {

TEST(NodeRoles, Canonicalize) {
  const std::pair<std::string, std::string> cases[] = {
      {",a,,b,", "a,b"}, {"", ""},
      {",,", ""},        {" a,a,b ", " a,a,b "},  // no trimming, no removal of repeats
      {"b,a", "b,a"},                             // no sorting
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(NodeRoles(in).Canonicalize(), want) << in;
  }
}

TEST(NodeRoles, Equal) {
  struct Case {
    std::string a, b;
    bool want;
  };
  const Case cases[] = {
      {"a,b", "b,a", true}, {"a,b", "a,b,", false}, {"x,x", "x,y", true},    {"x,y", "x,x", false},
      {"", "", true},       {"", "a", false},       {"a,b", "a,b,c", false}, {"A", "a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NodeRoles(c.a).Equal(NodeRoles(c.b)), c.want) << c.a << " vs " << c.b;
  }
}

}  // namespace
}  // namespace korvel::node_roles
