/*
 * Tests the mount lookup and the client id reader against files in a temporary directory. The
 * lookup runs on a second thread while the test moves a fake clock, so ten seconds of waiting cost
 * almost no real time. Each step first waits until the lookup has armed its timer, then advances
 * by one poll interval.
 */
#include "pkg/storage/mount.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>

namespace korvel::storage {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives each test its own directory, clock and table path. The table file is not created here, so
// a test that writes none sees an unreadable table.
class MountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "mount_test.XXXXXX").string();
    // mkdtemp replaces the X characters in place, so tmpl holds the real directory name
    // afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    table_ = MountTable{.Path = (dir_ / "mounts").string(), .Clock = &clock_};
  }
  void TearDown() override { fs::remove_all(dir_); }

  static void Write(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }

  // Runs FindMountPoint on a thread and moves the clock through `polls` waits of 100 ms.
  base::Result<std::string> FindAfterPolls(std::string_view name, int polls) {
    auto f = std::async(std::launch::async, [&] { return FindMountPoint(name, table_); });
    for (int i = 0; i < polls; ++i) {
      // Advancing before the lookup sleeps would move time without waking it, and the count of
      // polls would no longer hold.
      clock_.BlockUntilArmed(1);
      clock_.Advance(kMountPoll);
    }
    return f.get();
  }

  fs::path dir_;
  base::FakeClock clock_;
  MountTable table_;
};

const char kOther[] = "proc /proc proc rw,nosuid 0 0\n";

TEST_F(MountTest, FindsOnlyAnExactSixFieldLine) {
  struct Case {
    std::string table;
    std::string cluster;
    std::string want;  // empty: not found
  };
  // The cases cover a cluster name that is only a prefix, seven and five fields, different letter
  // case, mixed white space with an undecoded escape and no final newline, and two matches, of
  // which the first wins.
  const Case cases[] = {
      {std::string(kOther) + "belvarin://c1 /mnt/c1 fuse rw 0 0\n", "c1", "/mnt/c1"},
      {std::string(kOther) + "belvarin://c1 /mnt/c1 fuse rw 0 0\n", "c", ""},
      {"belvarin://c1 /mnt/c1 fuse rw 0 0 x\n", "c1", ""},
      {"belvarin://c1 /mnt/c1 fuse rw 0\n", "c1", ""},
      {"Belvarin://c1 /mnt/c1 fuse rw 0 0\n", "c1", ""},
      {"\n  belvarin://c1\t/mnt/my\\040c1  fuse rw 0 0", "c1", "/mnt/my\\040c1"},
      {"belvarin://c1 /a f o 0 0\nbelvarin://c1 /b f o 0 0\n", "c1", "/a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table + " / " + c.cluster);
    Write(table_.Path, c.table);
    // A miss needs 101 advances: the scan at 10.0 s is not yet past the deadline, the one at 10.1
    // s is. A hit returns on the first scan, without a sleep.
    auto got = FindAfterPolls(c.cluster, c.want.empty() ? 101 : 0);
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(),
                "mountpoint for " + c.cluster + " is not found in " + table_.Path);
    } else {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST_F(MountTest, GivesUpOnlyAfterTheDeadline) {
  Write(table_.Path, kOther);
  const base::Time start = clock_.Now();
  auto f = std::async(std::launch::async, [&] { return FindMountPoint("c1", table_); });
  for (int i = 0; i < 100; ++i) {  // scans at 0.1 s .. 10 s are not after the deadline
    clock_.BlockUntilArmed(1);
    clock_.Advance(kMountPoll);
  }
  clock_.BlockUntilArmed(1);  // still polling at exactly 10 s
  clock_.Advance(kMountPoll);
  // The 101st advance brings the clock to 10.1 s, the first scan later than the deadline.
  ASSERT_FALSE(f.get());
  EXPECT_EQ(clock_.Now() - start, 10100ms);
}

TEST_F(MountTest, FindsAMountThatAppearsWhileWaiting) {
  Write(table_.Path, kOther);
  auto f = std::async(std::launch::async, [&] { return FindMountPoint("c1", table_); });
  for (int i = 0; i < 30; ++i) {
    clock_.BlockUntilArmed(1);
    clock_.Advance(kMountPoll);
  }
  // The lookup is asleep again after 30 polls, so the table can be replaced without racing a read;
  // the next advance makes it scan the new content.
  clock_.BlockUntilArmed(1);
  Write(table_.Path, std::string(kOther) + "belvarin://c1 /mnt/c1 fuse rw 0 0\n");
  clock_.Advance(kMountPoll);
  auto got = f.get();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "/mnt/c1");
}

TEST_F(MountTest, UnreadableTableFailsAtOnce) {
  auto got = FindMountPoint("c1", table_);  // no file: no wait
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "failed to read " + table_.Path + ": open " + table_.Path +
                                    ": No such file or directory");
  // No timer is armed, which shows the read error was returned without entering the wait.
  EXPECT_EQ(clock_.Armed(), 0u);
}

TEST_F(MountTest, ClientId) {
  struct Case {
    std::string content;  // "<none>": no file
    uint64_t want;
    std::string err;
  };
  // The two long numbers are the largest 64-bit value and the one after it, the edge between
  // success and out of range.
  const Case cases[] = {
      {" 42 \n", 42, ""},
      {"18446744073709551615", 18446744073709551615ull, ""},
      {"abc", 0, "parsing \"abc\": invalid syntax"},
      {"-1", 0, "parsing \"-1\": invalid syntax"},
      {"", 0, "parsing \"\": invalid syntax"},
      {"18446744073709551616", 0, "parsing \"18446744073709551616\": value out of range"},
      {"<none>", 0,
       "open " + (dir_ / ".marlox.info/clientid").string() + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    fs::remove_all(dir_ / ".marlox.info");
    if (c.content != "<none>") Write(dir_ / ".marlox.info" / "clientid", c.content);
    // The extra "/./" checks normalisation: the expected open error names the path without it.
    auto got = GetClientId(dir_.string() + "/./");
    if (c.err.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.err);
    }
  }
}

}  // namespace
}  // namespace korvel::storage
