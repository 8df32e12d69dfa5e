#include "pkg/problemreport/local_store.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <clocale>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "pkg/problemreport/test_util.h"

namespace korvel::problemreport {
namespace {

namespace fs = std::filesystem;

// What libarchive reports for one entry. The -1 ids differ from the expected 0, so a field that
// was never filled in cannot pass for a correct one.
struct Member {
  std::string name;
  mode_t mode = 0;
  int64_t uid = -1, gid = -1;
  std::string uname, gname;
  int64_t size = 0;
  int64_t mtime = 0, mtime_ns = 0;
  bool atime_set = false, ctime_set = false;
  int64_t atime = 0, atime_ns = 0, ctime = 0, ctime_ns = 0;
  std::string content;
};

struct Decoded {
  std::vector<Member> members;
  std::string error;  // empty when the archive ended cleanly
};

// libarchive returns null for strings that are absent, and std::string must not be built from
// null.
std::string Str(const char* s) { return s ? s : ""; }

// Reads a tar archive (gzip-compressed when gzip is set) with libarchive.
Decoded ReadTar(const std::string& bytes, bool gzip) {
  // libarchive gives names in the locale's character set and fails on UTF-8 ones in "C".
  static const bool utf8 = std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr;
  EXPECT_TRUE(utf8);
  Decoded out;
  struct archive* a = archive_read_new();
  if (gzip) archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  if (archive_read_open_memory(a, bytes.data(), bytes.size()) != ARCHIVE_OK) {
    out.error = Str(archive_error_string(a));
    archive_read_free(a);
    return out;
  }
  struct archive_entry* e;
  int rc;
  while ((rc = archive_read_next_header(a, &e)) == ARCHIVE_OK) {
    Member m;
    m.name = Str(archive_entry_pathname(e));
    m.mode = archive_entry_mode(e);
    m.uid = archive_entry_uid(e);
    m.gid = archive_entry_gid(e);
    m.uname = Str(archive_entry_uname(e));
    m.gname = Str(archive_entry_gname(e));
    m.size = archive_entry_size(e);
    m.mtime = archive_entry_mtime(e);
    m.mtime_ns = archive_entry_mtime_nsec(e);
    m.atime_set = archive_entry_atime_is_set(e);
    m.atime = archive_entry_atime(e);
    m.atime_ns = archive_entry_atime_nsec(e);
    m.ctime_set = archive_entry_ctime_is_set(e);
    m.ctime = archive_entry_ctime(e);
    m.ctime_ns = archive_entry_ctime_nsec(e);
    char buf[4096];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) m.content.append(buf, n);
    out.members.push_back(std::move(m));
  }
  if (rc != ARCHIVE_EOF) out.error = "failed: " + Str(archive_error_string(a));
  archive_read_free(a);
  return out;
}

// Inflates a gzip prefix that need not be complete; fails on corrupt data.
base::Result<std::string> InflatePrefix(const std::string& gz) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of its own
  // format.
  inflateInit2(&zs, 16 + MAX_WBITS);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char buf[4096];
  int rc = Z_OK;
  while (rc == Z_OK && zs.avail_in > 0) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_SYNC_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  inflateEnd(&zs);
  // Z_OK and Z_BUF_ERROR are accepted because a file still being written has no gzip trailer yet;
  // Z_STREAM_END means a complete one.
  if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
    return base::Unexpected(base::New("corrupt gzip"));
  }
  return out;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The same seed gives the same bytes, so failures repeat. Such data hardly compresses, which keeps
// archive sizes close to content sizes; the quota tests depend on that.
std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// Builds a member with one fixed time for all three stamps. A negative size means the content's
// real length; giving another size makes a member that lies about itself. From here on this
// function hides the struct of the same name.
File Member(std::string path, std::string content, int64_t size = -1) {
  base::Time t = base::Time::Date(2024, 3, 7, 9, 15, 2, 0);
  int64_t sz = size < 0 ? static_cast<int64_t>(content.size()) : size;
  return NewFile(std::move(path), sz, t, t, t, std::make_unique<StringContent>(std::move(content)));
}

// Records what each push saw.
class FakeRegistry : public Registry {
 public:
  FakeRegistry(fs::path dir, base::Error fail) : dir_(std::move(dir)), fail_(std::move(fail)) {}
  base::Result<std::string> Push(const base::Context&, base::Reader& archive) override {
    auto bytes = testing::ReadAll(archive);
    // Reports that finish on different threads may push at once, so the counters need the lock.
    std::lock_guard<std::mutex> l(mu_);
    ++pushes;
    // The archive must be read from its start, under its hidden name.
    for (auto& e : fs::directory_iterator(dir_)) {
      std::string n = e.path().filename().string();
      // Equality with the whole file holds only if the reader started at offset 0 and the file was
      // already complete.
      if (n[0] == '.' && bytes && ReadFile(e.path()) == *bytes) ++from_hidden_start;
    }
    // Returned after counting, so failed pushes are counted as well.
    if (fail_) return base::Unexpected(fail_);
    return std::string("42");
  }
  std::mutex mu_;
  int pushes = 0;
  int from_hidden_start = 0;

 private:
  fs::path dir_;
  base::Error fail_;
};

class Store : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests that run in parallel out of each other's directories.
    dir_ = fs::temp_directory_path() /
           ("pr-store-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A crashed earlier run with the same process id may have left files behind.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Names in the directory, sorted.
  std::vector<std::string> List() const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  int64_t TotalSize(const std::string& prefix) const {
    int64_t total = 0;
    for (auto& n : List()) {
      // rfind with position 0 can match only at the start, which makes it a prefix test.
      if (n.rfind(prefix, 0) == 0) total += static_cast<int64_t>(fs::file_size(dir_ / n));
    }
    return total;
  }
  // A finished archive `age_hours` old.
  void PutOld(const std::string& name, size_t size, int age_hours) {
    // The temporary stream is closed at the end of this statement. The time must be set after
    // that, since a later flush would replace it with the present.
    std::ofstream(dir_ / name, std::ios::binary) << RandomBytes(size, 7);
    time_t t = ::time(nullptr) - age_hours * 3600;
    struct timespec ts[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / name).c_str(), ts, 0), 0);
  }
  // Returns the first match in name order, or an empty string when nothing is hidden.
  std::string Hidden(const std::string& prefix = ".report-") const {
    for (auto& n : List()) {
      if (n.rfind(prefix, 0) == 0) return n;
    }
    return "";
  }

  fs::path dir_;
};

// Follows two members through a whole report and checks the file name, the file mode and the
// header fields as another tar reader sees them.
TEST_F(Store, MemberHeadersAndFinishedName) {
  auto store = NewLocalStore(dir_.string());
  auto r = NewReport(store);
  base::Time mod = base::Time::Date(2024, 3, 7, 9, 15, 2, 123456789);
  base::Time chg = base::Time::Date(2024, 3, 7, 9, 16, 0, 5);
  base::Time acc = base::Time::Date(2024, 3, 8, 0, 0, 1, 0);
  // The content is longer than the declared 5 bytes on purpose, to show that the declared size
  // wins.
  File f = NewFile("/var/log/messages", 5, mod, chg, acc,
                   std::make_unique<StringContent>("hello, and more than five bytes"));
  ASSERT_FALSE(r->Add(f));
  // An empty member must still get its own header.
  File meta = Member(".report/metadata.json", "");
  ASSERT_FALSE(r->Add(meta));
  ASSERT_FALSE(r->Finalize());

  auto names = List();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(RE2::FullMatch(names[0], R"(report-\d{8}T\d{6}\.\d+\.tgz)")) << names[0];
  EXPECT_EQ(fs::status(dir_ / names[0]).permissions(),
            fs::perms::owner_read | fs::perms::owner_write);

  Decoded d = ReadTar(ReadFile(dir_ / names[0]), true);
  EXPECT_EQ(d.error, "");
  ASSERT_EQ(d.members.size(), 2u);
  const auto& m = d.members[0];
  EXPECT_EQ(m.name, "/var/log/messages");
  // Members are read-only regular files whatever their source was; the File passed in carries no
  // mode.
  EXPECT_EQ(m.mode, static_cast<mode_t>(S_IFREG | 0400));
  EXPECT_EQ(m.uid, 0);
  EXPECT_EQ(m.gid, 0);
  EXPECT_EQ(m.uname, "");
  EXPECT_EQ(m.gname, "");
  EXPECT_EQ(m.size, 5);
  EXPECT_EQ(m.content, "hello");  // cut at the declared size
  EXPECT_EQ(m.mtime, mod.UnixSeconds());
  EXPECT_EQ(m.mtime_ns, 123456789);
  ASSERT_TRUE(m.atime_set && m.ctime_set);  // only PAX records carry these
  EXPECT_EQ(m.atime, acc.UnixSeconds());
  EXPECT_EQ(m.ctime, chg.UnixSeconds());
  EXPECT_EQ(m.ctime_ns, 5);
  EXPECT_EQ(d.members[1].name, ".report/metadata.json");
  EXPECT_EQ(d.members[1].size, 0);
  // The quota has to count compressed bytes as they lie on disk, including what Finalize wrote at
  // the end.
  EXPECT_EQ(store->UsedForTest(), static_cast<int64_t>(fs::file_size(dir_ / names[0])));
}

// Names the ustar fields hold only split or not at all, names that are not ASCII, and times
// the ustar field cannot hold, each read back whole.
TEST_F(Store, NamesAndTimesBeyondTheUstarFields) {
  const std::string dirs = std::string(60, 'd') + "/" + std::string(80, 'e');
  struct {
    std::string name;
    base::Time time;
  } cases[] = {
      {std::string(100, 'n'), base::Time::Unix(1700000000, 0)},
      {std::string(101, 'n'), base::Time::Unix(1700000000, 500000000)},
      {"/" + dirs + "/" + std::string(100, 'f'), base::Time::Unix(0, 0)},  // split at a slash
      {"/" + dirs + "/" + std::string(101, 'f'), base::Time::Unix(-5, 100)},
      {"/" + std::string(300, 'g'), base::Time::Unix(int64_t{1} << 34, 1)},
      {"/var/log/\xc3\xa9t\xc3\xa9.log", base::Time::Unix(-1, 0)},
      {"/var/log/\xe9t\xe9.log", base::Time::Unix(1, 999999999)},  // not UTF-8
  };
  auto store = NewLocalStore(dir_.string());
  auto r = NewReport(store);
  for (const auto& c : cases) {
    File f = NewFile(c.name, 3, c.time, c.time, c.time, std::make_unique<StringContent>("abc"));
    ASSERT_FALSE(r->Add(f));
  }
  ASSERT_FALSE(r->Finalize());
  auto names = List();
  ASSERT_EQ(names.size(), 1u);
  const std::string archive = ReadFile(dir_ / names[0]);

  auto spoilt = NewReport(store);
  File nul = Member(std::string("a\0b", 3), "x");
  EXPECT_EQ(spoilt->Add(nul).Text(), R"(tar: "a\x00b": name holds a NUL byte)");
  EXPECT_TRUE(spoilt->Finalize());

  Decoded d = ReadTar(archive, true);
  EXPECT_EQ(d.error, "");
  ASSERT_EQ(d.members.size(), std::size(cases));
  // libarchive reads "-4.9999999" as -4 s and 999999900 ns; the text is the POSIX decimal.
  auto raw = InflatePrefix(archive);
  ASSERT_TRUE(raw);
  EXPECT_NE(raw->find("20 mtime=-4.9999999\n"), std::string::npos);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& m = d.members[i];
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(m.name, cases[i].name);
    EXPECT_EQ(m.content, "abc");
    if (cases[i].time.UnixSeconds() < 0 && cases[i].time.Nanosecond() > 0) continue;
    EXPECT_EQ(m.mtime, cases[i].time.UnixSeconds());
    EXPECT_EQ(m.mtime_ns, cases[i].time.Nanosecond());
    EXPECT_EQ(m.atime, cases[i].time.UnixSeconds());
    EXPECT_EQ(m.atime_ns, cases[i].time.Nanosecond());
    EXPECT_EQ(m.ctime, cases[i].time.UnixSeconds());
    EXPECT_EQ(m.ctime_ns, cases[i].time.Nanosecond());
  }
}

// Everything added so far must be readable from the unfinished file after each Add, without
// waiting for Finalize.
TEST_F(Store, WrittenPrefixDecodesAfterEachMember) {
  auto store = NewLocalStore(dir_.string());
  auto r = NewReport(store);
  for (int i = 0; i < 3; ++i) {
    std::string content = RandomBytes(700 * (i + 1), i);  // sizes off the 512-byte blocks
    File f = Member("member-" + std::to_string(i), content);
    ASSERT_FALSE(r->Add(f));
    // The file is still hidden and its gzip stream still open, so it is inflated as a prefix and
    // the result parsed as plain tar.
    auto raw = InflatePrefix(ReadFile(dir_ / Hidden()));
    ASSERT_TRUE(raw);
    // Tar works in blocks of 512 bytes, so 700 bytes of content must already be padded to 1024
    // when Add returns.
    EXPECT_EQ(raw->size() % 512, 0u);
    Decoded d = ReadTar(*raw, false);
    EXPECT_EQ(d.error, "") << i;
    ASSERT_EQ(d.members.size(), static_cast<size_t>(i + 1));
    EXPECT_EQ(d.members.back().content, content);
  }
  EXPECT_FALSE(r->Finalize());
}

// A member with less content than its header promises cannot be repaired once the header is
// written, so the error must stick to the report and the archive must go.
TEST_F(Store, ShortMemberSpoilsTheArchive) {
  auto store = NewLocalStore(dir_.string());
  auto r = NewReport(store);
  File good = Member("good", RandomBytes(5000, 1));
  ASSERT_FALSE(r->Add(good));
  // Makes the zero at the end meaningful: bytes had been charged and were given back.
  ASSERT_GT(store->UsedForTest(), 0);
  // Declares 10 bytes but holds 3.
  File short_member = Member("short", "abc", 10);
  base::Error err = r->Add(short_member);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "short: content ended after 3 of 10 bytes");
  File later = Member("later", "x");
  // A sound member gets the first error again, and so does the first Finalize.
  EXPECT_EQ(r->Add(later), err);
  EXPECT_EQ(r->Finalize(), err);
  EXPECT_TRUE(List().empty());
  EXPECT_EQ(store->UsedForTest(), 0);
  // After that Finalize the state is simply closed, and the old error is no longer returned.
  EXPECT_EQ(r->Finalize().Text(), "report is already finalized");
  EXPECT_EQ(r->Add(later).Text(), "report is already finalized");
}

// Each case fills a fresh directory, opens a store, runs its reports one after another and
// compares what remains. In "keep the newest three", the first report makes four archives and
// costs report-c, the second costs report-b. In the sweep case, 12000 old bytes and some 2000 new
// ones pass 13000, so report-2 goes; the three left are then within the keep limit.
TEST_F(Store, Scenarios) {
  enum Push { kNoRegistry, kPushOK, kPushFails };
  struct Old {
    std::string name;
    size_t size;
    int age_hours;
  };
  struct {
    const char* name;
    std::vector<Old> old;
    int64_t quota;
    std::string prefix;  // set after creation when not empty
    Push push;
    int reports;
    bool add;
    std::string want_err;  // of the last Finalize
    bool add_fails;        // with want_err
    std::vector<std::string> want_old;
    int want_new;
    // False where the prefix changes: the count began with the 400 bytes of "report-" files, while
    // the directory total is taken for "core-".
    bool used_is_dir_total;
  } cases[] = {
      {"empty report", {}, 0, "", kPushOK, 1, false, "", false, {}, 0, true},
      {"keep the newest three",
       {{"report-a", 100, 3}, {"report-b", 100, 4}, {"report-c", 100, 5}},
       0,
       "",
       kNoRegistry,
       2,
       true,
       "",
       false,
       {"report-a"},
       2,
       true},
      {"quota smaller than a chunk",
       {},
       1,
       "",
       kPushOK,
       1,
       true,
       "store size limit is exceeded",
       true,
       {},
       0,
       true},
      // report-2 and report-3 are equally old, report-1 is newer: report-2 goes first.
      {"sweep oldest first, then by name",
       {{"report-1", 4000, 1}, {"report-2", 4000, 2}, {"report-3", 4000, 2}},
       13000,
       "",
       kNoRegistry,
       1,
       true,
       "",
       false,
       {"report-1", "report-3"},
       1,
       true},
      {"upload failure keeps the archive",
       {},
       0,
       "",
       kPushFails,
       1,
       true,
       "server unreachable",
       false,
       {},
       1,
       true},
      {"leftovers removed at creation",
       {{".report-left.tgz", 10, 1}, {"report-keep.tgz", 300, 1}, {".core-other.tgz", 10, 1}},
       0,
       "",
       kPushOK,
       1,
       true,
       "",
       false,
       {".core-other.tgz", "report-keep.tgz"},
       1,
       true},
      // Keep-three counts "core-" archives only; the initial usage was of "report-" ones.
      {"core prefix",
       {{"core-1", 100, 1},
        {"core-2", 100, 2},
        {"core-3", 100, 3},
        {"report-a", 100, 9},
        {"report-b", 100, 9},
        {"report-c", 100, 9},
        {"report-d", 100, 9}},
       0,
       "core-",
       kNoRegistry,
       1,
       true,
       "",
       false,
       {"core-1", "core-2", "report-a", "report-b", "report-c", "report-d"},
       1,
       false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture prepares the directory once per test, not per case.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    for (auto& o : c.old) PutOld(o.name, o.size, o.age_hours);
    std::shared_ptr<FakeRegistry> reg;
    std::vector<LocalStoreOption> opts;
    if (c.push != kNoRegistry) {
      // A null error makes the push succeed.
      reg = std::make_shared<FakeRegistry>(
          dir_, c.push == kPushFails ? base::New("server unreachable") : nullptr);
      opts.push_back(WithRegistry(reg));
    }
    // The old files must exist by now, because creation measures the usage and removes hidden
    // leftovers. Both happen under "report-", as the prefix is changed only below.
    auto store = NewLocalStore(dir_.string(), opts);
    store->SetQuota(c.quota);
    std::string prefix = c.prefix.empty() ? "report-" : c.prefix;
    if (!c.prefix.empty()) store->SetFilePrefix(c.prefix);

    base::Error err;
    for (int i = 0; i < c.reports; ++i) {
      auto r = NewReport(store);
      if (c.add) {
        // The seed differs per report, so two archives of one case do not hold the same bytes.
        File f = Member("/var/log/messages", RandomBytes(2000, i));
        base::Error add_err = r->Add(f);
        // An Error without a failure has the text "<nil>".
        EXPECT_EQ(add_err.Text(), c.add_fails ? c.want_err : "<nil>");
        // The archive being written is hidden under the store's current prefix.
        EXPECT_NE(Hidden("." + prefix), "");
      }
      err = r->Finalize();
    }
    EXPECT_EQ(err ? err.Text() : "", c.want_err);

    std::vector<std::string> old_left;
    int fresh = 0;
    for (auto& n : List()) {
      // The planted names have no timestamp, so they cannot be taken for new archives.
      if (RE2::FullMatch(n, prefix + R"(\d{8}T\d{6}\.\d+\.tgz)")) {
        ++fresh;
        EXPECT_EQ(ReadTar(ReadFile(dir_ / n), true).error, "") << n;
      } else {
        // Hidden files land here too, so an unfinished archive left behind breaks the comparison.
        // List is sorted, so want_old has to be in name order.
        old_left.push_back(n);
      }
    }
    EXPECT_EQ(old_left, c.want_old);
    EXPECT_EQ(fresh, c.want_new);
    if (c.used_is_dir_total) {
      EXPECT_EQ(store->UsedForTest(), TotalSize(prefix));
    }
    if (reg) {
      // Neither an empty report nor a spoiled one may reach the registry; a push that fails still
      // counts as one.
      int pushes = c.add && !c.add_fails ? c.reports : 0;
      EXPECT_EQ(reg->pushes, pushes);
      EXPECT_EQ(reg->from_hidden_start, pushes);
    }
  }
}

TEST_F(Store, CloseRemovesUnfinishedArchivesOfTheCurrentPrefix) {
  auto store = NewLocalStore(dir_.string());
  store->SetFilePrefix("post-");
  auto r = NewReport(store);
  File f = Member("a", "a");
  // The report is left unfinished, so its ".post-" file is there for Close to remove.
  ASSERT_FALSE(r->Add(f));
  // Planted after the store was created, because creation would have removed it.
  PutOld(".report-x.tgz", 1, 1);
  store->Close();
  EXPECT_EQ(List(), (std::vector<std::string>{".report-x.tgz"}));
}

// Eight writers and a thread that keeps changing the limit share one store. Whatever the
// interleaving, the used count must end equal to the bytes on disk.
TEST_F(Store, ConcurrentReportsKeepTheCountTrue) {
  auto store = NewLocalStore(dir_.string());
  // Three finished and eight unfinished archives of over 3000 bytes each need more than 33000, so
  // writers run into this limit.
  store->SetQuota(30000);
  constexpr int kWriters = 8, kReportsEach = 25;
  std::atomic<int> failed{0};
  {
    // The jthreads join when this scope ends, so the checks below see a store at rest.
    std::vector<std::jthread> threads;
    for (int w = 0; w < kWriters; ++w) {
      // w is captured by value because the loop changes it while the threads run.
      threads.emplace_back([&, w] {
        for (int i = 0; i < kReportsEach; ++i) {
          auto r = NewReport(store);
          for (int m = 0; m < 2; ++m) {
            File f = Member("m" + std::to_string(m), RandomBytes(1500, w * 100 + i * 10 + m));
            // The result is not needed: an archive spoiled by a failed write makes Finalize fail
            // too, and that is counted.
            r->Add(f);
          }
          if (r->Finalize()) ++failed;
        }
      });
    }
    // Limits small enough to make the reports sweep each other's archives, changed while
    // they are written.
    threads.emplace_back([&] {
      // The last i is 999, which is odd, so the limit ends at 30000.
      for (int i = 0; i < 1000; ++i) store->SetQuota(i % 2 ? 30000 : 45000);
    });
  }
  std::vector<std::string> names = List();
  // Fewer than three is fine, since a sweep may have taken finished archives to make room.
  EXPECT_LE(names.size(), 3u);
  for (auto& n : names) {
    // Failed reports must have removed their hidden files themselves; Close is not called here.
    EXPECT_NE(n[0], '.') << n;
    EXPECT_EQ(ReadTar(ReadFile(dir_ / n), true).error, "") << n;
  }
  EXPECT_EQ(store->UsedForTest(), TotalSize("report-"));
  // Some reports may fail when there is nothing left to sweep, but at least one of the 200 must
  // succeed.
  EXPECT_LT(failed.load(), kWriters * kReportsEach);
}

}  // namespace
}  // namespace korvel::problemreport
