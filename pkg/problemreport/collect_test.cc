/*
 * Runs the collection on real files in a temporary directory made for each test. The fixture
 * creates and removes the directory, and its helpers write files, build paths and reduce results
 * to bare names for comparison. Besides names and order, the tests count the process's open
 * descriptors before and after, which shows that files not returned are closed. The last test
 * reads a file through a policy first and then checks that its content still starts at the first
 * byte.
 */
#include "pkg/problemreport/collect.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "pkg/problemreport/test_util.h"

namespace korvel::problemreport {
namespace {

namespace fs = std::filesystem;

// The directory iterator's own descriptor is counted too, but equally in every call, so
// differences between two counts are exact.
size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

class Collection : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run at the same time out of each other's files.
    dir_ = fs::temp_directory_path() /
           ("pr-collect-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Put(const std::string& name, const std::string& content) {
    std::string p = (dir_ / name).string();
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  std::string P(const std::string& name) const { return (dir_ / name).string(); }

  static std::vector<std::string> Names(const std::vector<File>& files) {
    std::vector<std::string> out;
    for (auto& f : files) out.push_back(fs::path(f.Path).filename().string());
    return out;
  }

  fs::path dir_;
};

TEST_F(Collection, RegularFilesInByteOrderSkippingOthers) {
  Put("a", "aa");
  Put("B", "bbb");
  Put("_x", "x");
  fs::create_directory(dir_ / "dir");
  ASSERT_EQ(::mkfifo(P("fifo").c_str(), 0600), 0);  // opening it must not wait for a writer
  fs::create_symlink(P("B"), dir_ / "link");
  fs::create_symlink(P("missing"), dir_ / "dangling");

  auto files = Collect({P("*")});
  ASSERT_TRUE(files) << files.error().Text();
  // Byte order puts "B" (0x42) before "_" (0x5F) and "a" (0x61), where a locale's order could
  // differ. The directory, the FIFO and the dangling link are absent.
  EXPECT_EQ(Names(*files), (std::vector<std::string>{"B", "_x", "a", "link"}));
  // The link is collected under its own name with its target's contents and metadata.
  File& link = files->back();
  struct stat st {};
  ASSERT_EQ(::stat(P("B").c_str(), &st), 0);
  EXPECT_EQ(link.Size, 3);
  EXPECT_EQ(link.ModTime.UnixNanos(), st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec);
  EXPECT_EQ(link.ChangeTime.UnixNanos(), st.st_ctim.tv_sec * 1000000000 + st.st_ctim.tv_nsec);
  EXPECT_EQ(link.AccessTime.Offset(), base::Time::Unix(st.st_atim.tv_sec).Local().Offset());
  auto content = testing::ReadAll(link);
  ASSERT_TRUE(content);
  EXPECT_EQ(*content, "bbb");
}

TEST_F(Collection, PatternsInOrderAndMalformedPatterns) {
  Put("one.log", "1");
  Put("two.txt", "2");
  // Results follow the order of the patterns, not of the names, and a pattern without matches adds
  // nothing and is no error.
  auto files = Collect({P("*.txt"), P("*.log"), P("none*")});
  ASSERT_TRUE(files);
  EXPECT_EQ(Names(*files), (std::vector<std::string>{"two.txt", "one.log"}));

  size_t before = OpenDescriptors();
  for (std::string bad : {P("[ab"), P("x\\"), P("[[:alpha:]")}) {
    // "*" comes first, so both files are already open when the malformed pattern ends the
    // collection.
    auto r = Collect({P("*"), bad});
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Text(), "syntax error in pattern");
  }
  EXPECT_EQ(OpenDescriptors(), before) << "files gathered before the error are closed";
}

TEST_F(Collection, GroupReturnsGlobOrderAndClosesTheRest) {
  for (auto n : {"messages", "messages-20240301", "messages-20240305", "messages-20240310"}) {
    Put(n, n);
  }
  auto policy = NewLatestFilenameDatePolicy(std::make_shared<RE2>(R"(/messages(?:-(\d{8}))?$)"));
  policy->WithCount(3);  // the policy orders them messages, -0310, -0305

  size_t before = OpenDescriptors();
  auto files = CollectGroup(P("messages*"), *policy);
  ASSERT_TRUE(files);
  // messages-20240301 falls outside the count of three; the rest come back in glob order, not in
  // the policy's.
  EXPECT_EQ(Names(*files),
            (std::vector<std::string>{"messages", "messages-20240305", "messages-20240310"}));
  EXPECT_EQ(OpenDescriptors(), before + files->size());
  // Destroying the Files releases their descriptors.
  files->clear();
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST_F(Collection, ContentIsReadFromTheStartAfterThePolicyRead) {
  Put("app.log", "2024-03-07 09:15:02 first\nsecond\n");
  auto policy = NewExactFileContentPolicy(
      base::Time::Date(2030, 1, 1, 0, 0, 0, 0),
      PlainTextDecoder(std::make_shared<RE2>(R"(^(\S+ \S+))"), "2006-01-02 15:04:05"));
  // 7300 days back from 2030-01-01 reaches January 2010, so the 2024 stamp lies well inside that
  // span.
  policy->WithBefore(std::chrono::hours(24 * 365 * 20));
  auto files = CollectGroup(P("*.log"), *policy);
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 1u);
  auto content = testing::ReadAll((*files)[0]);
  ASSERT_TRUE(content);
  // The decoder reads in chunks of 16 KiB, which takes in this whole file at once, so without the
  // rewind nothing would be left to read here.
  EXPECT_EQ(*content, "2024-03-07 09:15:02 first\nsecond\n");
}

}  // namespace
}  // namespace korvel::problemreport
