/*
 * Checks Decode against a table of texts, Encode against exact bytes, and Save with Load on real
 * files. Round trips compare whole Config values, so a field lost in either direction fails. The
 * file tests share a fixture that gives each its own directory; those that save into it list it
 * afterwards, which would show a temporary file left behind.
 */
#include "pkg/korvel/localconf/config.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace korvel::localconf {
namespace {

using logging::Level;

// The field defaults repeat those of New, so a success row names only what its text changes.
struct DecodeCase {
  std::string name;
  std::string json;
  std::string want_err;  // empty: success, then the fields below are checked
  Level daemon = Level::Debug;
  Level tool = Level::Info;
  std::string log_dir = "/var/log/korvel";
  std::string cluster;
};

// The rows also pin the order of the checks: the one with both backend sections still expects the
// unsupported-backend error. The bad tool level shows the quoting, where x"y is reported as
// "x\"y".
TEST(LocalConfigDecode, Table) {
  const DecodeCase cases[] = {
      {"no backend", "{}", "invalid config: storage backend is not defined"},
      {"null backend", R"({"backend": null})", "invalid config: storage backend is not defined"},
      {"empty backend", R"({"backend": {}})",
       "invalid config: belvarin-kv backend settings are not defined"},
      {"etcd", R"({"backend": {"etcdv3": {}, "belvarin_kv": {"cluster_name": "c"}}})",
       "invalid config: only belvarin-kv backend is supported"},
      {"bad daemon level", R"({"backend": {"belvarin_kv": {}}, "daemon_log_level": "loud"})",
       "invalid daemon log level \"loud\" in the local config"},
      {"bad tool level", R"({"backend": {"belvarin_kv": {}}, "tool_log_level": "x\"y"})",
       "invalid command line tools log level \"x\\\"y\" in the local config"},
      {"defaults", R"({"backend": {"belvarin_kv": {"cluster_name": "c1"}}})", "", Level::Debug,
       Level::Info, "/var/log/korvel", "c1"},
      {"levels and dir",
       R"({"backend": {"belvarin_kv": {}}, "daemon_log_level": "WARN",
           "tool_log_level": "Error", "log_dir": "/srv/log", "other": [1]})",
       "", Level::Warning, Level::Error, "/srv/log"},
      {"member names in any case",
       R"({"Backend": {"belvarin_kv": {}}, "DAEMON_LOG_LEVEL": "trace"})", "", Level::Trace},
      {"empty texts keep defaults",
       R"({"backend": {"belvarin_kv": {}}, "daemon_log_level": "", "log_dir": ""})", ""},
      {"only the first value is read", R"({"backend": {"belvarin_kv": {}}} trailing {)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::istringstream in(c.json);
    auto got = Decode(in);
    if (!c.want_err.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.want_err);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->DaemonLogLevel, c.daemon);
    EXPECT_EQ(got->ToolLogLevel, c.tool);
    EXPECT_EQ(got->LogDir, c.log_dir);
    ASSERT_TRUE(got->Backend.BelvarinKV.has_value());
    EXPECT_EQ(got->Backend.ClusterId(), c.cluster);
  }
}

// Covers text that ends early, a root that is not an object, and members of the wrong type. Only a
// non-empty message is required, as part of the wording comes from the JSON parser.
TEST(LocalConfigDecode, ReadingErrorsAreReturned) {
  for (const std::string bad : {"", "{", "[1]", R"({"log_dir": 5})", R"({"backend": "x"})"}) {
    std::istringstream in(bad);
    auto got = Decode(in);
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_FALSE(got.error().Text().empty());
  }
}

TEST(LocalConfigEncode, TabIndentedWithFinalNewline) {
  Config c = New();
  c.Backend.SetClusterId("c<1>&");
  c.DaemonLogLevel = Level::Warning;
  std::ostringstream out;
  ASSERT_FALSE(Encode(out, c));
  EXPECT_EQ(out.str(),
            "{\n"
            "\t\"backend\": {\n"
            "\t\t\"belvarin_kv\": {\n"
            "\t\t\t\"cluster_name\": \"c\\u003c1\\u003e\\u0026\"\n"
            "\t\t}\n"
            "\t},\n"
            "\t\"daemon_log_level\": \"warning\",\n"
            "\t\"tool_log_level\": \"info\",\n"
            "\t\"log_dir\": \"/var/log/korvel\"\n"
            "}\n");
  std::istringstream back(out.str());
  EXPECT_EQ(Decode(back).value(), c);

  // These members are missing from the output above and appear once set. The delay of 0 is written
  // too, so an explicit zero stays distinct from no value.
  c.Backend.BelvarinKV->QelLogLevel = -1;
  c.Backend.BelvarinKV->DisableQelLogHandler = true;
  c.Backend.BelvarinKV->Endpoint = "10.0.0.1:7000";
  c.Backend.BelvarinKV->SetMasterChangeEventDelay(0);
  std::ostringstream full;
  ASSERT_FALSE(Encode(full, c));
  EXPECT_NE(full.str().find("\t\t\t\"cluster_name\": \"c\\u003c1\\u003e\\u0026\",\n"
                            "\t\t\t\"qel_log_level\": -1,\n"
                            "\t\t\t\"disable_qel_log\": true,\n"
                            "\t\t\t\"endpoint\": \"10.0.0.1:7000\",\n"
                            "\t\t\t\"master_change_event_delay\": 0\n"
                            "\t\t}\n"),
            std::string::npos)
      << full.str();
  std::istringstream full_back(full.str());
  EXPECT_EQ(Decode(full_back).value(), c);

  // 42 has no level text of its own and is written as "unknown". With LogDir empty, tool_log_level
  // becomes the last member, hence no comma before the brace.
  c.ToolLogLevel = static_cast<Level>(42);
  c.LogDir.clear();
  std::ostringstream odd;
  ASSERT_FALSE(Encode(odd, c));
  EXPECT_NE(odd.str().find("\"tool_log_level\": \"unknown\"\n}"), std::string::npos) << odd.str();
}

class LocalConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/localconf-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  static unsigned Mode(const std::string& p) {
    struct stat st;
    EXPECT_EQ(stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      names.push_back(e.path().filename());
    }
    // Directory order is unspecified, so the names are sorted for comparison. Names with a leading
    // dot, such as WriteFileAtomic gives its temporary files, are listed too.
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string dir_;
};

TEST_F(LocalConfigFile, SaveCreatesMode0600AndLoadReadsItBack) {
  Config c = New();
  c.Backend.SetClusterId("prod");
  c.ToolLogLevel = Level::Trace;
  ASSERT_FALSE(Save(c, Path("korvel.json")));
  EXPECT_EQ(Mode(Path("korvel.json")), 0600u);
  EXPECT_EQ(Entries(), std::vector<std::string>{"korvel.json"});
  EXPECT_EQ(Load(Path("korvel.json")).value(), c);
}

TEST_F(LocalConfigFile, SaveKeepsModeAndFollowsSymlink) {
  { std::ofstream(Path("real.json")) << "old"; }
  // Set explicitly, since the mode ofstream leaves depends on the umask. 0640 differs from the
  // 0600 of new files, so a mode that was not carried over would show.
  ASSERT_EQ(chmod(Path("real.json").c_str(), 0640), 0);
  // A relative link, which ResolveTarget must read against the link's directory rather than the
  // working directory.
  std::filesystem::create_symlink("real.json", Path("link.json"));
  Config c = New();
  c.Backend.SetClusterId("x");
  ASSERT_FALSE(Save(c, Path("link.json")));
  EXPECT_TRUE(std::filesystem::is_symlink(Path("link.json")));
  EXPECT_EQ(Mode(Path("real.json")), 0640u);
  EXPECT_EQ(Load(Path("real.json")).value(), c);
  EXPECT_EQ(Entries(), (std::vector<std::string>{"link.json", "real.json"}));
}

TEST_F(LocalConfigFile, FailedWriteLeavesOldFileAndNoTemporary) {
  { std::ofstream(Path("korvel.json")) << "old"; }
  // A file-size limit below the encoded size makes the write itself fail.
  struct rlimit old_limit;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // By default SIGXFSZ would end the test process; ignored, it lets write fail with EFBIG.
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  // Only the soft limit drops, so the old value can be restored without privileges. The first
  // write stops after 16 bytes, and the next one in WriteAll fails.
  small.rlim_cur = 16;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  // The result is examined only after the limit and the handler are restored, so the checks
  // themselves run under normal conditions.
  base::Error err = Save(New(), Path("korvel.json"));
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old_limit), 0);
  signal(SIGXFSZ, old_handler);

  ASSERT_TRUE(err);
  // The prefix shows that WriteAll failed, not the creation of the temporary file before it.
  EXPECT_NE(err.Text().find("write "), std::string::npos) << err.Text();
  std::ifstream in(Path("korvel.json"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old");
  EXPECT_EQ(Entries(), std::vector<std::string>{"korvel.json"});
}

TEST_F(LocalConfigFile, MissingFileIsNotExist) {
  auto got = Load(Path("none.json"));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(IsNotExist(got.error()));
  EXPECT_EQ(got.error().Text(), "open " + Path("none.json") + ": No such file or directory");
  // The missing directory passes ResolveTarget and stat as a file still to be created; mkostemp is
  // the call that then fails with ENOENT.
  base::Error err = Save(New(), Path("no/such/dir.json"));
  ASSERT_TRUE(err);
  EXPECT_TRUE(IsNotExist(err));
}

}  // namespace
}  // namespace korvel::localconf
