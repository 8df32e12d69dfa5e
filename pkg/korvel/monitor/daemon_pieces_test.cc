/*
 * Tests two small pieces of the daemon: the filter that tells fatal errors from the rest, and the
 * marker file that remembers that the current boot was announced. The filter test walks a table of
 * errors. The marker tests use real files in a directory of their own, which is made before and
 * removed after each test.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "pkg/keyvalue/error.h"
#include "pkg/korvel/monitor/boot_marker.h"
#include "pkg/korvel/monitor/daemon_errors.h"
#include "pkg/logging/capture.h"

namespace korvel::monitor {
namespace {

TEST(DaemonFatalErrors, ExactTypesOnly) {
  base::Error reboot = NewRebootRequest({"A=1"});
  base::Error restart = keyvalue::NewRestartError(base::New("connection lost"));
  // Each fatal error stands next to a wrapped copy of itself, which must not match. A key-value
  // error without the restart flag, a cancellation and the null error are the other negatives.
  struct {
    base::Error err;
    bool fatal;
  } cases[] = {
      {reboot, true},
      {base::Wrapf(reboot, "agent: {}", reboot), false},
      {restart, true},
      {base::Wrapf(restart, "op: {}", restart), false},
      {base::Error::Make<keyvalue::Error>(base::New("plain"), false), false},
      {base::Canceled, false},
      {nullptr, false},
  };
  for (const auto& c : cases) EXPECT_EQ(daemonFatalErrors(c.err), c.fatal) << c.err.Text();
  EXPECT_EQ(reboot.Text(), "node reboot is requested");
  EXPECT_EQ(base::As<RebootRequest>(reboot)->Environment, std::vector<std::string>{"A=1"});
}

struct BootMarkerTest : ::testing::Test {
  // The process id in the name keeps test processes that run at the same time apart.
  std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("rbt" + std::to_string(getpid()));
  void SetUp() override { std::filesystem::create_directories(root); }
  void TearDown() override {
    std::filesystem::permissions(root, std::filesystem::perms::owner_all);
    std::filesystem::remove_all(root);
  }
};

TEST_F(BootMarkerTest, CreatesDirectoryAndMarkerOnce) {
  std::string dir = (root / "korvel").string(), path = dir + "/boot";
  rbt marker(dir, path);
  EXPECT_FALSE(marker.Exists().value());
  // The capture begins before the first Update and spans both, so a single record at the end
  // proves that the second call took the early way out.
  logging::CaptureForTest cap;
  ASSERT_FALSE(marker.Update());
  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(marker.Exists().value());
  // The marker carries no content; its existence is the whole message.
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
  ASSERT_FALSE(marker.Update());  // untouched the second time
  EXPECT_EQ(cap.Find("updated node boot timestamp").size(), 1u);
}

TEST_F(BootMarkerTest, Errors) {
  // The directory cannot be made: its parent is missing.
  std::string missing = (root / "missing" / "korvel").string();
  base::Error err = rbt(missing, missing + "/boot").Update();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("mkdir " + missing), std::string::npos) << err.Text();
  // A path that cannot be examined (its parent is a file) is an error, not "absent".
  std::string file = (root / "plain").string();
  { std::ofstream(file) << "x"; }
  EXPECT_TRUE(static_cast<bool>(rbt(file + "/korvel", file + "/korvel/boot").Update()));
  EXPECT_FALSE(pathExists(file + "/boot").has_value());
  if (geteuid() != 0) {  // root examines any path
    std::filesystem::create_directories(root / "locked");
    std::filesystem::permissions(root / "locked", std::filesystem::perms::none);
    EXPECT_FALSE(rbt(root / "locked", (root / "locked" / "boot").string()).Exists().has_value());
  }
}

}  // namespace
}  // namespace korvel::monitor
