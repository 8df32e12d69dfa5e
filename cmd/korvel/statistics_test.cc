// stat through the test host: the core's golden forms from a store seeded with the same
// cluster, and the output-flag check made before any connection.
#include <gtest/gtest.h>

#include "cmd/korvel/host_test_util.h"
#include "cmd/korvel/store_fixture.h"
#include "pkg/korvel/commandline/stat/test_fixture.h"

namespace {

using namespace korvel::tool::testing;
using json = nlohmann::json;
namespace stat = korvel::stat;

// The local node comes from the golden store itself, and kA is named as the leading metadata
// server's node. Records under "/ha/korvel/" leave here as text and are compressed again when the
// host seeds its store.
json GoldenFixture() {
  stat::testing::Store s = stat::testing::GoldenStore();
  return FixtureOf(*s.inner, stat::testing::kA);
}

TEST_F(ToolTest, StatGoldenForms) {
  SeedStore(GoldenFixture());
  struct Case {
    std::vector<std::string> flags;
    // Must equal the tool's whole output; the case without flags covers the default form.
    const char* file;
  } cases[] = {{{}, "golden.txt"}, {{"-j"}, "golden.json"}, {{"--xml"}, "golden.xml"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::vector<std::string> args = {"stat", "-c", "alpha"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    Result r = Tool(args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, ReadFile(fs::path(KORVEL_STAT_TESTDATA) / c.file));
  }
}

TEST_F(ToolTest, StatBothFormsBeforeConnecting) {
  SeedStore(GoldenFixture());
  // The host creates this file when the tool asks for a client, so its absence shows that the
  // flags were refused before any connection.
  const std::string ready = (dir_ / "connecting").string();
  Result r = Tool({"stat", "-c", "alpha", "-j", "-X"}, {{"KORVEL_TEST_READY", ready.c_str()}});
  EXPECT_EQ(r.code, 4);
  EXPECT_EQ(r.ErrHead(), "Error: only a single output format may be selected");
  EXPECT_TRUE(r.Usage());
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(fs::exists(ready)) << "a client was asked for";
}

TEST_F(ToolTest, StatOfAnUnregisteredNode) {
  json f = GoldenFixture();
  // Only the local identity changes. The cluster's records stay seeded, so the error concerns this
  // node and not a missing cluster.
  f["node_id"] = "00000000000000ff";
  SeedStore(f);
  Result r = Tool({"stat", "-c", "alpha"});
  EXPECT_EQ(r.code, 5);
  EXPECT_EQ(r.ErrHead(), "Error: This node is not registered in cluster \"alpha\"");
  EXPECT_FALSE(r.Usage());
}

}  // namespace
