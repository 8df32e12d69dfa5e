/*
 * Pins how names are cut at the first hyphen and upper-cased, and how types are counted over
 * several nodes.
 */
#include "pkg/korvel/commandline/stat/resources.h"

#include <gtest/gtest.h>

namespace korvel::stat {
namespace {

TEST(Resources, SplitResourceId) {
  struct Case {
    std::string name, type, id;
  };
  const Case cases[] = {
      {"nfs-share-1", "NFS", "share-1"},
      {"nfs", "", ""},
      {"-x", "", "x"},
      {"NfS-", "NFS", ""},
      {"\xc3\xa9t\xc3\xa9-1", "\xc3\x89T\xc3\x89", "1"},  // été
      {"\xff-1", "\xef\xbf\xbd", "1"},                    // invalid UTF-8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [type, id] = SplitResourceId(c.name);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(id, c.id);
  }
}

TEST(Resources, SummaryCountsTypesInUpperCase) {
  // Builds a node from resource names alone; the priority and path are fillers that the count does
  // not look at.
  auto node = [](std::vector<std::string> names) {
    globalstate::ResourceMap m;
    for (auto& n : names) m[n] = globalstate::Resource{.Priority = 1, .Path = "/p"};
    return globalstate::NewNodeBuilder().Resources(m).Build();
  };
  std::map<std::string, globalstate::Node> nodes = {
      {"00000000000000a1", node({"nfs-a", "-x", "plain"})},
      {"00000000000000b2", node({"NFS-b", "iscsi-c"})},
      {"00000000000000c3", node({})},
  };
  // nfs-a and NFS-b meet under NFS, which gives 2. The name -x has an empty type and plain has no
  // hyphen, so neither is counted, and the node without resources adds nothing.
  EXPECT_EQ(GetTotalResourcesSummary(nodes),
            (std::map<std::string, uint64_t>{{"ISCSI", 1}, {"NFS", 2}}));
  EXPECT_TRUE(GetTotalResourcesSummary({}).empty());
}

}  // namespace
}  // namespace korvel::stat
