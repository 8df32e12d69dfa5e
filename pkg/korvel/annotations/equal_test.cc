/*
 * Checks map comparison with a table in which order inside a role or capability list is ignored,
 * while other values, the number of entries and the keys must match.
 */
#include "pkg/korvel/annotations/equal.h"

#include <gtest/gtest.h>

namespace korvel::annotations {
namespace {

TEST(EqualTest, ByMeaning) {
  struct Case {
    proto::Annotations a, b;
    bool want;
  } cases[] = {
      {{{"node-roles", "ISCSI,NFS"}}, {{"node-roles", "NFS,ISCSI"}}, true},
      {{{"node-roles", "ISCSI,NFS"}}, {{"node-roles", "NFS"}}, false},
      {{{"node-capabilities", "basic,pr"}}, {{"node-capabilities", "pr,basic"}}, true},
      {{{"host", "a"}}, {{"host", "A"}}, false},
      {{{"host", "a"}, {"x", "1"}}, {{"host", "a"}}, false},
      {{{"host", "a"}}, {{"other", "a"}}, false},
      {{}, {}, true},
  };
  // A failing row is identified by its printed b map.
  for (const auto& c : cases) EXPECT_EQ(Equal(c.a, c.b), c.want) << testing::PrintToString(c.b);
}

}  // namespace
}  // namespace korvel::annotations
