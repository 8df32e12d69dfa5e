/*
 * Checks which cluster a command run connects to and when it refuses to run. Each case writes or
 * omits a local configuration, runs a command through a new details object, and looks at the exit
 * code and at the settings that reached the fake client's factory.
 */
#include "cmd/korvel/details.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "pkg/keyvalue/backend/fake/client.h"
#include "pkg/korvel/commandline/clierror/clierror.h"

namespace korvel::tool {
namespace {

TEST(DetailsTest, RunCommandChoosesTheCluster) {
  char tmpl[] = "/tmp/details-test-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  std::string path = dir + "/korvel.json";
  struct Case {
    const char* name;
    const char* file;  // nullptr: none
    std::string flag;
    int code;
    std::string cluster;  // the factory's settings; empty: never called
  } cases[] = {
      {"no name anywhere", nullptr, "", 5, ""},
      {"from the file", R"({"backend": {"belvarin_kv": {"cluster_name": "file"}}})", "", 0, "file"},
      {"flag wins", R"({"backend": {"belvarin_kv": {"cluster_name": "file"}}})", "flag", 0, "flag"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the file of the case before, so a case with no file really starts without one.
    std::filesystem::remove(path);
    if (c.file) std::ofstream(path) << c.file;
    std::vector<keyvalue::config::Backend> made;
    details d(
        path, {},
        [&](const base::Context&, const keyvalue::config::Backend& b)
            -> base::Result<std::shared_ptr<keyvalue::Interface>> {
          made.push_back(b);
          return std::make_shared<keyvalue::fake::Client>();
        },
        base::SystemClock());
    // The command itself succeeds, so an error can come from choosing the cluster or connecting,
    // not from the step.
    commandline::BasicCommand cmd(
        [](const base::Context&, keyvalue::Interface&) { return base::Error(); });
    commandline::cliflags::KvstoreFlags flags;
    flags.ClusterName = c.flag;
    auto err = d.RunCommand(cmd, flags);
    if (c.code == 0) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      ASSERT_NE(commandline::clierror::As(err), nullptr);
      EXPECT_EQ(commandline::clierror::As(err)->Code(), c.code);
    }
    // With no cluster the run must stop before the factory is called, so there are no settings to
    // compare.
    if (c.cluster.empty()) {
      EXPECT_TRUE(made.empty());
      continue;
    }
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].ClusterId(), c.cluster);
    // The delay must be present and 0; an unset optional would fail here.
    EXPECT_EQ(made[0].BelvarinKV->MasterChangeEventDelay, std::optional<uint64_t>(0));
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace korvel::tool
