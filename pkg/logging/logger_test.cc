/*
 * Checks the logger from level names up to component entries, mostly by comparing rendered lines.
 * Tests that need their own output build a private Logger with an output function or a file, so
 * the standard logger's settings do not matter to them. The component test instead captures the
 * standard logger, since NewComponent builds its entries on it.
 */
#include "pkg/logging/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "pkg/logging/capture.h"
#include "pkg/logging/component.h"

namespace korvel::logging {
namespace {

std::string ReadFile(const std::string& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(Level, NamesAndParsing) {
  const char* names[] = {"panic", "fatal", "error", "warning", "info", "debug", "trace"};
  // Ties the numeric order to the names, since the level filter compares these numbers.
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(LevelText(static_cast<Level>(i)), names[i]);
    EXPECT_EQ(ParseLevel(names[i]).value(), static_cast<Level>(i));
  }
  EXPECT_EQ(ParseLevel("warn").value(), Level::Warning);
  EXPECT_EQ(ParseLevel("INFO").value(), Level::Info);
  EXPECT_FALSE(ParseLevel("loud").has_value());
}

TEST(JSONFormatter, KeyOrderTimeLevelMsgThenFields) {
  // The last argument is in nanoseconds: 120000000 is 0.12 s and prints as .12, without trailing
  // zeros.
  Record r{base::Time::Date(2026, 1, 2, 3, 4, 5, 120000000), Level::Warning, "a <msg>", {}};
  Entry e = Entry().WithFields({{"zeta", 1}, {"alpha", "x\"y"}, {"dur", base::Duration(1500000)},
                                {"ok", true}, {"err", base::New("boom")}, {"neg", -3},
                                {"args", Value::Strings{"-x", "a<b"}}, {"env", Value::Strings{}}});
  r.fields = e.Fields();
  EXPECT_EQ(JSONFormatter().Format(r),
            "{\"time\":\"2026-01-02T03:04:05.12Z\",\"level\":\"warning\",\"msg\":\"a "
            "\\u003cmsg\\u003e\",\"alpha\":\"x\\\"y\",\"args\":[\"-x\",\"a\\u003cb\"],"
            "\"dur\":\"1.5ms\",\"env\":[],\"err\":\"boom\","
            "\"neg\":-3,\"ok\":true,\"zeta\":1}\n");
}

TEST(TextFormatter, QuotesWhereNeeded) {
  Record r{base::Time::Date(2026, 1, 2, 3, 4, 5, 0), Level::Info, "hello world",
           Entry()
               .WithFields({{"k", "plain"}, {"q", "two words"}, {"l", Value::Strings{"a", "b"}}})
               .Fields()};
  // The list becomes the single text [a b], whose brackets and space call for quotes, while plain
  // needs none.
  EXPECT_EQ(TextFormatter().Format(r),
            "time=\"2026-01-02T03:04:05Z\" level=info msg=\"hello world\" k=plain "
            "l=\"[a b]\" q=\"two words\"\n");
}

// A logger at level info whose JSON lines are kept.
struct jsonLines {
  jsonLines() {
    l.SetFormatter(std::make_unique<JSONFormatter>());
    // The function captures this, so a jsonLines has to stay where it was built.
    l.SetOutputFunc([this](std::string_view s) { lines.emplace_back(s); });
    l.SetLevel(Level::Info);
  }
  Logger l;
  std::vector<std::string> lines;
};

TEST(Logger, LevelFilterAndLaterFieldWins) {
  jsonLines out;
  auto& lines = out.lines;
  Entry e(&out.l);
  // Debug (5) is above the logger's Info (4), so this call writes nothing.
  e.Debug("hidden");
  e.WithField("k", 1).WithField("k", 2).Info("shown");
  ASSERT_EQ(lines.size(), 1u);
  // The closing brace in the pattern shows that the second value is the last thing on the line.
  EXPECT_NE(lines[0].find("\"k\":2}"), std::string::npos);
}

TEST(Logger, RecordAtAGivenTime) {
  jsonLines out;
  auto& lines = out.lines;
  Entry e(&out.l);
  const base::Time at = base::Time::Date(2024, 3, 5, 10, 20, 30, 500000000);
  // A given time does not bypass the level filter.
  e.LogAt(Level::Debug, at, "hidden");
  e.WithField("node_id", "n1").LogAt(Level::Warning, at, "node crash");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "{\"time\":\"2024-03-05T10:20:30.5Z\",\"level\":\"warning\",\"msg\":\"node "
            "crash\",\"node_id\":\"n1\"}\n");
}

TEST(Logger, RenderWritesNothing) {
  jsonLines out;
  // The filter is stricter than the warning rendered below, which shows that Render ignores it.
  out.l.SetLevel(Level::Error);
  Entry e = Entry(&out.l).WithFields({{"resource_id", "r1"}, {"node_id", "n1"}});
  std::string text = e.Render(JSONFormatter(), Level::Warning, "moved to broken");
  EXPECT_TRUE(out.lines.empty());
  ASSERT_TRUE(text.ends_with("\n"));
  // node_id comes before resource_id although it was added after it.
  EXPECT_NE(text.find("\"level\":\"warning\",\"msg\":\"moved to broken\",\"node_id\":\"n1\","
                      "\"resource_id\":\"r1\"}"),
            std::string::npos)
      << text;
}

TEST(Logger, FileModeAndSwitchAfterRename) {
  // The process id keeps simultaneous runs of the test out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("logtest" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "korvel-monitor.log").string();
  Logger l;
  l.SetLevel(Level::Info);
  ASSERT_FALSE(l.SetOutputFile(path));
  Entry(&l).Info("first");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask keeps only the permission bits, because st_mode also holds the file type.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // An open descriptor follows the file and not its name, so a rename alone does not redirect the
  // log.
  std::filesystem::rename(path, path + ".1");
  Entry(&l).Info("second");  // still goes to the renamed file
  ASSERT_FALSE(l.SetOutputFile(path));  // what the daemon does on hang-up
  Entry(&l).Info("third");
  EXPECT_NE(ReadFile(path + ".1").find("second"), std::string::npos);
  std::string now = ReadFile(path);
  EXPECT_NE(now.find("third"), std::string::npos);
  // Reopening created a new file at the old path, so the earlier line must not be in it.
  EXPECT_EQ(now.find("second"), std::string::npos);
  // A switch that fails names the path and keeps writing to the current file.
  auto err = l.SetOutputFile((dir / "missing" / "x.log").string());
  // The missing parent directory makes the open fail, since O_CREAT creates only the file itself.
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("missing/x.log"), std::string::npos);
  Entry(&l).Info("fourth");
  EXPECT_NE(ReadFile(path).find("fourth"), std::string::npos);
  std::filesystem::remove_all(dir);
}

TEST(Logger, ConcurrentWritersNeverInterleave) {
  Logger l;
  l.SetFormatter(std::make_unique<JSONFormatter>());
  std::string all;
  // The string needs no lock of its own: the logger's mutex covers the appends, and it is read
  // only after the threads are joined.
  l.SetOutputFunc([&](std::string_view s) { all += s; });  // called under the lock
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) Entry(&l).WithField("t", t).Info("line");
    });
  }
  for (auto& t : ts) t.join();
  size_t lines = 0;
  std::istringstream in(all);
  for (std::string s; std::getline(in, s); ++lines) {
    // Two mixed lines would break the braces at the ends or the count: 4 threads with 200 lines
    // each make 800.
    ASSERT_EQ(s.front(), '{');
    ASSERT_EQ(s.back(), '}');
  }
  EXPECT_EQ(lines, 800u);
}

TEST(Component, InstancesAndParents) {
  CaptureForTest cap;
  // Two live objects have different addresses, which is what tells instances with the same name
  // apart.
  int a = 0, b = 0;
  Entry ea = NewComponent("thing", &a);
  Entry eb = NewComponent("thing", &b);
  EXPECT_EQ(ea.Find("component")->Text(), "thing");
  EXPECT_NE(ea.Find("instance_id")->Text(), eb.Find("instance_id")->Text());
  EXPECT_EQ(ea.Find("instance_id")->Text(), fmt::format("{:x}", reinterpret_cast<uintptr_t>(&a)));

  base::Context child = NewChildContext(base::Background(), ea);
  Entry c = NewComponentWithInitMsg("child", &b, child);
  EXPECT_EQ(c.Find("parent"), nullptr);  // the returned entry has no parent fields
  auto init = cap.Find("init");
  // NewComponent logs nothing, so the only init record comes from the child.
  ASSERT_EQ(init.size(), 1u);
  // Visible because the capture lowers the standard logger's level to trace.
  EXPECT_EQ(init[0].level, Level::Debug);
  EXPECT_EQ(init[0].Find("parent")->Text(), "thing");
  EXPECT_EQ(init[0].Find("parent_id")->Text(), ea.Find("instance_id")->Text());
  EXPECT_EQ(init[0].Find("component")->Text(), "child");

  // No component field: empty parent. No parent record: entry unchanged.
  base::Context anon = NewChildContext(base::Background(), Entry());
  // The parent field is present but empty here, unlike the next case, where the context holds no
  // parent and no field is added.
  EXPECT_EQ(SetParent(Entry(), anon).Find("parent")->Text(), "");
  EXPECT_EQ(SetParent(ea, base::Background()).Fields().size(), ea.Fields().size());
}

}  // namespace
}  // namespace korvel::logging
