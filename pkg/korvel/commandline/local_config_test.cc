/*
 * Exercises the local-configuration loaders against a korvel.json in a fresh temporary directory.
 * The tests cover what a missing file yields, which source supplies the cluster name, and which
 * failures reach the caller. The file does not exist until a test calls Write, so calls made
 * before that take the missing-file path.
 */
#include "pkg/korvel/commandline/local_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "pkg/logging/capture.h"

namespace korvel::commandline {
namespace {

class ProvideLocalConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/commandline-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void Write(const std::string& text) { std::ofstream(Path()) << text; }
  std::string Path() const { return dir_ + "/korvel.json"; }

  std::string dir_;
};

TEST_F(ProvideLocalConfigTest, MissingFileGivesDefaultsWithTheCommandLineName) {
  logging::CaptureForTest capture;
  auto c = ProvideLocalConfig(Path(), "cl");
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  localconf::Config want = localconf::New();
  want.Backend.SetClusterId("cl");
  EXPECT_EQ(*c, want);
  auto logged = capture.Find("\"" + Path() + "\" config file doesn't exist, using empty one");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, logging::Level::Info);
  // Falling back to the defaults must not create the file.
  EXPECT_FALSE(std::filesystem::exists(Path()));
}

TEST_F(ProvideLocalConfigTest, ClusterNameSources) {
  const std::string none_err =
      "belvarin cluster name is not defined neither in the local config nor on the command line";
  EXPECT_EQ(ProvideLocalConfig(Path(), "").error().Text(), none_err);

  Write(R"({"backend": {"belvarin_kv": {"cluster_name": "file"}}})");
  EXPECT_EQ(ProvideLocalConfig(Path(), "").value().Backend.ClusterId(), "file");
  EXPECT_EQ(ProvideLocalConfig(Path(), "flag").value().Backend.ClusterId(), "flag");

  // The section is present but has no name, so loading succeeds and only the cluster-name check
  // fails.
  Write(R"({"backend": {"belvarin_kv": {}}})");
  EXPECT_EQ(ProvideLocalConfig(Path(), "").error().Text(), none_err);
}

TEST_F(ProvideLocalConfigTest, OtherFailuresAreReturned) {
  Write(R"({"backend": {}})");
  EXPECT_EQ(LoadOrNewLocalConfig(Path()).error().Text(),
            "invalid config: belvarin-kv backend settings are not defined");
  // A directory at the path is a failure other than "does not exist", so the defaults must not be
  // used, even with a name given.
  std::filesystem::remove(Path());
  std::filesystem::create_directory(Path());
  EXPECT_FALSE(ProvideLocalConfig(Path(), "cl").has_value());
}

}  // namespace
}  // namespace korvel::commandline
