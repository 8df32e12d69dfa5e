/*
 * Checks which paths the selection policies return and in what order. The name-based policies are
 * fed bare path strings, with no files behind them. The content policy runs over real files in a
 * temporary directory, whose contents set the start of each span and whose modification times set
 * its end. The fixtures surround a window from 11:00 to 12:00, with cases outside it, inside it
 * and exactly on its edges.
 */
#include "pkg/problemreport/policy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <filesystem>
#include <fstream>

#include "pkg/problemreport/os_file.h"
#include "pkg/problemreport/test_util.h"
#include "pkg/problemreport/time_layout.h"

namespace korvel::problemreport {
namespace {

using Paths = std::vector<std::string>;

// One empty stream serves all paths, because the name-based policies never read it.
Paths Select(Policy& p, const Paths& paths) {
  testing::PlainStream unused("");
  for (const auto& path : paths) p.Process(path, unused);
  return p.Result();
}

TEST(LatestFilenameNumberPolicy, OrdersByRotationNumber) {
  // The group is optional, so "/l/messages" matches with an empty group and ranks as -1, ahead of
  // rotation 1. Numeric order puts 2 before 10, where text order would not.
  auto re = std::make_shared<RE2>(R"(/messages(?:\.(\d+))?$)");
  const Paths rotations = {"/l/messages", "/l/messages.1", "/l/messages.10", "/l/messages.2"};
  struct {
    const char* name;
    std::shared_ptr<RE2> re;
    Paths in;
    uint64_t count;
    Paths want;
  } cases[] = {
      {"count 3", re, rotations, 3, {"/l/messages", "/l/messages.1", "/l/messages.2"}},
      {"all",
       re,
       rotations,
       9,
       {"/l/messages", "/l/messages.1", "/l/messages.2", "/l/messages.10"}},
      {"count 0", re, rotations, 0, {}},
      {"outside 32 bits, no match",
       re,
       {"/l/messages.4294967296", "/l/messages.4294967295", "/l/other.log", "/l/messages"},
       9,
       {"/l/messages", "/l/messages.4294967295"}},
      {"ties keep processing order",
       re,
       {"/b/messages.1", "/a/messages.1"},
       9,
       {"/b/messages.1", "/a/messages.1"}},
      {"no group", std::make_shared<RE2>("/messages"), rotations, 9, {}},
  };
  for (auto& c : cases) {
    auto p = NewLatestFilenameNumberPolicy(c.re);
    p->WithCount(c.count);
    EXPECT_EQ(Select(*p, c.in), c.want) << c.name;
  }
}

TEST(LatestFilenameDatePolicy, NewestDateFirstAfterTheCurrentFile) {
  auto re = std::make_shared<RE2>(R"(/messages(?:-(\d{8}))?$)");
  // "/l/messages.old" fails the pattern because of its suffix and must be left out, not treated as
  // undated.
  const Paths in = {"/l/messages", "/l/messages-20240301", "/l/messages-20240305",
                    "/l/messages.old"};
  auto p = NewLatestFilenameDatePolicy(re);
  p->WithCount(9);
  EXPECT_EQ(Select(*p, in), (Paths{"/l/messages", "/l/messages-20240305", "/l/messages-20240301"}));
  auto two = NewLatestFilenameDatePolicy(re);
  two->WithCount(2);
  EXPECT_EQ(Select(*two, in), (Paths{"/l/messages", "/l/messages-20240305"}));
}

class ExactContent : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log lines carry no zone, so the test fixes the local one; tzset makes the C library read
    // the changed variable.
    setenv("TZ", "UTC0", 1);
    tzset();
    // The process id and test name keep tests that run at the same time out of each other's
    // directories.
    dir_ = std::filesystem::temp_directory_path() /
           ("pr-policy-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    unsetenv("TZ");
    tzset();
  }

  static base::Time At(int h, int m) { return base::Time::Date(2024, 3, 7, h, m, 0, 0); }
  static std::string Line(int h, int m) {
    return fmt::format("2024-03-07 {:02d}:{:02d}:00 something happened\n", h, m);
  }

  // Writes a file and sets its modification time.
  std::string Put(const std::string& name, const std::string& bytes, base::Time mtime) {
    std::string p = (dir_ / name).string();
    // The temporary stream is closed at the end of this statement, so no late flush can change the
    // modification time set next.
    std::ofstream(p, std::ios::binary) << bytes;
    // The first entry is the access time, the second the modification time, which is the one the
    // policy reads.
    struct timespec ts[2] = {{mtime.UnixSeconds(), 0}, {mtime.UnixSeconds(), 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
    return p;
  }

  Paths Run(ExactFileContentPolicy& p) {
    Paths names;
    // Directory iteration has no fixed order, so the names are sorted to make processing order
    // repeatable.
    for (auto& e : std::filesystem::directory_iterator(dir_)) names.push_back(e.path().string());
    std::sort(names.begin(), names.end());
    for (auto& n : names) {
      // A fresh descriptor for each file starts at offset 0, as Process expects.
      auto f = OSFile::Open(n, O_RDONLY);
      EXPECT_TRUE(f);
      p.Process(n, **f);
    }
    Paths out;
    for (auto& r : p.Result()) out.push_back(std::filesystem::path(r).filename().string());
    return out;
  }

  TimestampDecoder Storage() {
    // Group 1 captures the date and time at the start of a line, the part to be parsed with the
    // layout.
    return PlainTextDecoder(std::make_shared<RE2>(R"(^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d))"),
                            std::string(kStorageLogLayout));
  }

  void PutFixtures() {
    Put("a.log", Line(12, 30), At(11, 30));                   // starts after the moment
    Put("b.log", Line(9, 0), At(10, 59));                     // ends before the window
    Put("c.log", Line(10, 0) + Line(12, 50), At(13, 0));      // covers the window
    Put("d.log", Line(11, 30), At(11, 45));                   // inside
    Put("e.log", Line(12, 0), At(12, 10));                    // starts at the moment
    Put("f.log.gz", testing::Gzip(Line(10, 30)), At(11, 0));  // ends at the lower end
    Put("g.blog.zst", testing::Zstd(testing::BlogHeader(100, At(11, 10).UnixSeconds() * 1000000)),
        At(12, 0));                                                 // binary log, compressed
    Put("h.zst", testing::Zstd(Line(11, 20)), At(12, 0));           // compressed text
    Put("i.blog", testing::BlogHeader(100, 1, 0xAAAA), At(12, 0));  // bad magic
    Put("j.log", "no timestamps\n", At(12, 0));
  }

  std::filesystem::path dir_;
};

TEST_F(ExactContent, SelectsFilesOverlappingTheWindowInOrderOfFirstRecord) {
  PutFixtures();
  auto p = NewExactFileContentPolicy(At(12, 0), Storage());
  p->WithBefore(std::chrono::hours(1));
  // The expected order follows the first timestamps: 10:00, 10:30, 11:10, 11:20, 11:30, 12:00. The
  // policy had to reorder the files, since d.log was processed before f.log.gz.
  EXPECT_EQ(Run(*p), (Paths{"c.log", "f.log.gz", "g.blog.zst", "h.zst", "d.log", "e.log"}));
}

TEST_F(ExactContent, PathFilterAndBinaryLogsOnly) {
  PutFixtures();
  auto gz = NewExactFileContentPolicy(At(12, 0), Storage());
  gz->WithBefore(std::chrono::hours(1)).WithRegexp(std::make_shared<RE2>(R"(\.gz$)"));
  EXPECT_EQ(Run(*gz), (Paths{"f.log.gz"}));
  // With a null decoder every text file is skipped, and i.blog falls out for its bad magic, which
  // leaves the one valid binary log.
  auto no_decoder = NewExactFileContentPolicy(At(12, 0), nullptr);
  no_decoder->WithBefore(std::chrono::hours(1));
  EXPECT_EQ(Run(*no_decoder), (Paths{"g.blog.zst"}));
}

}  // namespace
}  // namespace korvel::problemreport
