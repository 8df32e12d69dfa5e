/*
 * Runs EnumerateResources against real shell scripts written into a temporary directory, which the
 * runner is given. The fixture makes a fresh directory for each test and removes it afterwards;
 * Script writes the files to be executed. The tests cover the parsing of the groups, the choice
 * among several script variants, and what a script's exit status and environment lead to.
 */
#include "pkg/korvel/commandline/join/enumerate.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pkg/scripting/fake.h"
#include "pkg/scripting/runner.h"

namespace korvel::join {
namespace {

namespace fs = std::filesystem;

using DirRunner = scripting::DirScriptsForTest;

class EnumerateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "enumerate_test.XXXXXX").string();
    // mkdtemp replaces the X's in place, so tmpl holds the real path only after this call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A script that prints `out` exactly and exits with `status`.
  void Script(const std::string& name, const std::string& out, int status = 0) {
    fs::path p = dir_ / name;
    // The temporary stream is closed at the end of the statement, so the script is complete before
    // it runs. The text sits between single quotes in the shell, so out must not contain one.
    std::ofstream(p) << "#!/bin/sh\nprintf '%s' '" << out << "'\nexit " << status << "\n";
    ::chmod(p.c_str(), 0755);
  }

  fs::path dir_;
};

using Map = globalstate::ResourceMap;
using R = globalstate::Resource;

TEST_F(EnumerateTest, GroupsOfThreeLines) {
  struct Case {
    std::string name;
    std::string out;
    Map want;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"one group", "10\nnfs-a\n/srv/a\n", {{"nfs-a", R{.Priority = 10, .Path = "/srv/a"}}}},
      {"no final newline", "10\nnfs-a\n/srv/a", {}},
      {"empty priority", "\nnfs-a\n/srv/a\n", {{"nfs-a", R{.Priority = 0, .Path = "/srv/a"}}}},
      {"signed priorities, last group unterminated",
       "-5\nnfs-a\n/a\n+7\nnfs-b\n/b\n3\nnfs-c\n/c",
       {{"nfs-a", R{.Priority = -5, .Path = "/a"}}, {"nfs-b", R{.Priority = 7, .Path = "/b"}}}},
      {"same name twice",
       "1\nnfs-a\n/a\n2\nnfs-a\n/b\n",
       {{"nfs-a", R{.Priority = 2, .Path = "/b"}}}},
      {"lines kept as they are", " 1\nnfs-a\n/a\n", {}, "parsing \" 1\": invalid syntax"},
      {"priority not a number", "x\nnfs-a\n/srv/a\n", {}, "parsing \"x\": invalid syntax"},
      {"priority out of range",
       "9223372036854775808\nnfs-a\n/a\n",
       {},
       "parsing \"9223372036854775808\": value out of range"},
      {"nothing", "", {}},
  };
  DirRunner runner(dir_.string());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the same script, so one runner serves the whole table.
    Script("enumerate", c.out);
    auto got = EnumerateResources(base::Background(), runner);
    if (!c.err.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
}

// Were the first script's two lines kept, they would take "10" as their path and yield a resource
// "bad-x". The third script must not run once the second has succeeded.
TEST_F(EnumerateTest, FailedVariantDoesNotShiftTheNextOne) {
  Script("10-enumerate", "1\nbad-x\n", 1);
  Script("20-enumerate", "10\nnfs-a\n/srv/a\n");
  Script("enumerate", "99\nnever-run\n/x\n");
  DirRunner runner(dir_.string());
  auto got = EnumerateResources(base::Background(), runner);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, (Map{{"nfs-a", R{.Priority = 10, .Path = "/srv/a"}}}));
}

TEST_F(EnumerateTest, ScriptFailureAndEnvironment) {
  DirRunner runner(dir_.string());
  Script("enumerate", "1\nnfs-a\n/a\n", 2);
  auto got = EnumerateResources(base::Background(), runner);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "\"" + (dir_ / "enumerate").string() + "\" failed: exit status 2");

  fs::path p = dir_ / "enumerate";
  // Rewriting the file keeps the mode Script gave it, so it stays executable. OUTPUT_FD comes back
  // as the priority; the caller variable, which EnumerateResources does not pass itself, comes
  // back as the path.
  std::ofstream(p)
      << "#!/bin/sh\nprintf '%s\\nenv-x\\n%s\\n' \"$OUTPUT_FD\" \"$X_KORVEL_CALLER\"\n";
  got = EnumerateResources(base::Background(), runner);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, (Map{{"env-x", R{.Priority = 1, .Path = "1"}}}));
}

}  // namespace
}  // namespace korvel::join
