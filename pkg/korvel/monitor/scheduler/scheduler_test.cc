/*
 * Exercises the scheduler mostly with real shell scripts, written to a temporary directory and run
 * through a directory-based runner. The fixture ties runner, fake clock and scheduler together,
 * and its destructor checks after each use that no list file remains, so tests of failing scripts
 * cover the cleanup as well. Fake scripts serve where nothing may be run, and one test calls the
 * list writer directly under a file-size limit.
 */
#include "pkg/korvel/monitor/scheduler/scheduler.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "pkg/base/text.h"
#include "pkg/korvel/monitor/test_util.h"
#include "pkg/logging/capture.h"
#include "pkg/scripting/fake.h"

namespace korvel::scheduler {
namespace {

using globalstate::Resource;
using monitor::testing::ReadFile;
using monitor::testing::TempDir;
using monitor::testing::WriteFile;
using monitor::testing::WriteScript;
namespace fs = std::filesystem;

const base::Context kBg = base::Background();

// A scripts directory, a temporary directory for the list files, and a scheduler over both.
struct Fixture {
  // out is apart from tmp, so files that a script saves for inspection do not count as list files
  // left behind. The directories come before runner and s because those are built from their
  // paths.
  TempDir scripts, tmp, out;
  scripting::DirScriptsForTest runner{scripts.path()};
  base::FakeClock clock;
  legacyScheduler s{runner, clock, tmp.path()};

  // A "schedule" script that prints the given bytes exactly.
  void Prints(const std::string& output, const std::string& name = "schedule",
              const std::string& then = "") {
    // The bytes go through a file and cat, so a missing final line feed, a carriage return or
    // repeated spaces reach the scheduler without any shell quoting.
    WriteFile(out / name, output);
    WriteScript(scripts.path(), name, "cat '" + (out / name) + "'\n" + then);
  }
  // Every list file must be gone after a call.
  std::vector<std::string> Left() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(tmp.path())) names.push_back(e.path().string());
    return names;
  }
  // The body runs before the members are destroyed, so tmp still exists when it is listed.
  ~Fixture() { EXPECT_EQ(Left(), std::vector<std::string>{}); }
};

// The negative priority and the space in a path must both come through the resource list
// unchanged.
const Resources kTwo = {{"nfs-a", Resource{.Priority = -3, .Path = "/exports/a"}},
                        {"nfs-b", Resource{.Priority = 7, .Path = "/exports/b b"}}};

// Covers the role annotations: n1 has roles, n2 is disabled although it has some, and n3 is
// explicitly not disabled and has none, so n1 and n3 are listed.
Nodes ThreeCandidates() {
  return {{"n1", {"10.0.0.1", {{"node-roles", "nfs,s3"}}}},
          {"n2", {"10.0.0.2", {{"node-disable-roles", "yes"}, {"node-roles", "nfs"}}}},
          {"n3", {"10.0.0.3", {{"node-disable-roles", "no"}}}}};
}

TEST(Scheduler, ScriptReadsBothListsAndItsEnvironment) {
  Fixture f;
  const std::string o = f.out.path();
  // The script copies what it sees, since the list files are gone once the call returns.
  // /proc/$$/environ shows the environment the shell was started with, in its original order; the
  // PWD entry is filtered out.
  WriteScript(f.scripts.path(), "schedule",
              "cp \"$NODE_LIST_FILE\" " + o +
                  "/nodes\n"
                  "cp \"$RESOURCE_LIST_FILE\" " +
                  o +
                  "/resources\n"
                  "stat -c %a \"$NODE_LIST_FILE\" \"$RESOURCE_LIST_FILE\" > " +
                  o +
                  "/modes\n"
                  "tr '\\0' '\\n' < /proc/$$/environ | grep -v '^PWD=' > " +
                  o + "/env\n");
  auto d = f.s.ScheduleResources(kBg, kTwo, ThreeCandidates());
  ASSERT_TRUE(d.has_value()) << d.error().Text();
  ASSERT_TRUE(d->has_value());
  // The script prints nothing, so there is a decision, but it places nothing.
  EXPECT_EQ(**d, Decision{});

  EXPECT_EQ(ReadFile(o + "/resources"), "nfs-a\n-3\n/exports/a\nnfs-b\n7\n/exports/b b\n");
  // The candidate without roles keeps the space before its line feed.
  EXPECT_EQ(ReadFile(o + "/nodes"), "10.0.0.1 n1 nfs,s3\n10.0.0.3 n3 \n");
  EXPECT_EQ(ReadFile(o + "/modes"), "600\n600\n");
  auto env = base::Split(ReadFile(o + "/env"), "\n");
  // Three variables and the empty piece after the final line feed make 4.
  ASSERT_EQ(env.size(), 4u) << ReadFile(o + "/env");
  EXPECT_EQ(env[0], "X_KORVEL_CALLER=1");
  EXPECT_TRUE(base::HasPrefix(env[1], "NODE_LIST_FILE=" + f.tmp.path() + "/node_list.")) << env[1];
  EXPECT_TRUE(base::HasPrefix(env[2], "RESOURCE_LIST_FILE=" + f.tmp.path() + "/res_list."))
      << env[2];
  for (const auto& e : {env[1], env[2]}) {
    // The last dot is the one that ends the file name prefix, so the random number follows it.
    std::string suffix = e.substr(e.rfind('.') + 1);
    EXPECT_FALSE(suffix.empty());
    EXPECT_EQ(suffix.find_first_not_of("0123456789"), std::string::npos) << e;
  }
  EXPECT_EQ(env[3], "");
}

TEST(Scheduler, CandidatesThatWouldBreakTheNodeListAreLeftOut) {
  Fixture f;
  WriteScript(f.scripts.path(), "schedule", "cp \"$NODE_LIST_FILE\" " + f.out.path() + "/nodes\n");
  logging::CaptureForTest cap;
  // The space in n1's address, the space in the id "n 2" and the line feed in n3's roles each cost
  // a candidate, hence three warnings. The space in n4's roles is allowed, as roles are the last
  // field.
  Nodes nodes = {{"n1", {"10.0.0.1 x", {}}},
                 {"n 2", {"10.0.0.2", {}}},
                 {"n3", {"10.0.0.3", {{"node-roles", "nfs\nx"}}}},
                 {"n4", {"10.0.0.4", {{"node-roles", "a b"}}}}};
  ASSERT_TRUE(f.s.ScheduleResources(kBg, kTwo, nodes).has_value());
  EXPECT_EQ(ReadFile(f.out / "nodes"), "10.0.0.4 n4 a b\n");
  EXPECT_EQ(cap.Find("candidate node does not fit into the node list, leaving it out").size(), 3u);
}

// What runScript makes of each output; failure: the call fails.
struct GrammarCase {
  std::string name;
  std::string output;
  std::map<std::string, std::vector<std::string>> relocations;
  std::vector<std::string> broken;
  bool failure = false;
};

TEST(Scheduler, OutputGrammar) {
  // "a n1 " and the line feed take 6 bytes, so the name has 65530 and the whole line is exactly
  // 65536 bytes. One more x must fail, with or without a line feed: unterminated, the line then
  // has 65536 bytes and no room for one.
  const std::string longName(kMaxOutputLine - std::string("a n1 \n").size(), 'x');
  const std::vector<GrammarCase> cases = {
      {"relocations, first word not read",
       "relocate n1 nfs-a\nwhatever n2 nfs-b\n",
       {{"n1", {"nfs-a"}}, {"n2", {"nfs-b"}}}},
      {"one target, output order", "a n1 r2\na n1 r1\n", {{"n1", {"r2", "r1"}}}},
      {"broken no", "broken no nfs-a\n", {}, {"nfs-a"}},
      {"broken yes", "broken yes nfs-a\n", {}, {"nfs-a"}},
      {"broken other", "broken maybe nfs-a\n", {}, {}, true},
      {"broken compared exactly",
       "Broken no nfs-a\nbroken No nfs-b\n",
       {{"no", {"nfs-a"}}},
       {},
       true},
      {"blank lines", "\n\na n1 r1\n\n\nbroken no r2\n\n", {{"n1", {"r1"}}}, {"r2"}},
      {"CR LF", "a n1 r1\r\nbroken no r2\r\n\r\n", {{"n1", {"r1"}}}, {"r2"}},
      {"no final line feed", "a n1 r1\na n2 r2", {{"n1", {"r1"}}, {"n2", {"r2"}}}},
      {"name holds spaces", "a n1 my  res \n", {{"n1", {"my  res "}}}},
      {"empty fields", "a  r1\n  r2\n", {{"", {"r1", "r2"}}}},
      {"two fields", "a n1\n", {}, {}, true},
      {"one field", "broken\n", {}, {}, true},
      {"invalid after valid lines", "a n1 r1\nbad\na n2 r2\n", {}, {}, true},
      {"nothing", "", {}},
      {"a repeated name keeps its first placement",
       "a n1 r1\nb n2 r1\nbroken no r1\nbroken no r2\na n1 r2\na n1 r1\n",
       {{"n1", {"r1"}}},
       {"r2"}},
      {"longest line", "a n1 " + longName + "\n", {{"n1", {longName}}}},
      {"longest last line", "a n1 " + longName, {{"n1", {longName}}}},
      {"line one byte too long", "a n1 " + longName + "x\n", {}, {}, true},
      {"last line one byte too long", "b n2 r2\na n1 " + longName + "x", {}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture per case, so each one also gets its own check for leftover files.
    Fixture f;
    f.Prints(c.output);
    // The paths need not exist: runScript just passes them on in the environment, and this script
    // does not open them.
    auto got = f.s.runScript(kBg, "/nonexistent/nodes", "/nonexistent/resources");
    if (c.failure) {
      EXPECT_FALSE(got.has_value());
      // For a failing case the expected placements are not compared, because a failed call returns
      // none.
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->relocations, c.relocations);
    EXPECT_EQ(got->broken, c.broken);
  }
}

TEST(Scheduler, InvalidOutputIsLoggedAndStopsTheScriptAtOnce) {
  Fixture f;
  logging::CaptureForTest cap;
  // exec replaces the shell with sleep, so the process that must be stopped is the script itself,
  // with no child left holding the output pipe.
  f.Prints("a n1 nfs-a\nno way\n", "schedule", "exec sleep 600\n");
  // The deadline only guards against a hang; the invalid line must end the run long before.
  auto [ctx, cancel] = base::WithTimeout(kBg, std::chrono::seconds(60));
  auto d = f.s.ScheduleResources(ctx, kTwo, ThreeCandidates());
  cancel();
  ASSERT_FALSE(d.has_value());
  // Any other error shows that the invalid line ended the run, not the 60 second limit.
  EXPECT_FALSE(base::Is(d.error(), base::DeadlineExceeded)) << d.error().Text();
  auto recs = cap.Find("invalid output from schedule script");
  // One record, as reading stops at the first invalid line.
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].level, logging::Level::Warning);
  EXPECT_EQ(recs[0].Find("output")->Text(), "no way");
  EXPECT_EQ(recs[0].Find("component")->Text(), "scheduler");
}

// The 65536 bytes carry no line feed of their own. Whether an echo from the child adds one or not,
// the line is over the limit, so the reader must give up without waiting for the pipe to close.
TEST(Scheduler, ScriptThatSleepsInAChildAfterAnOverlongLine) {
  Fixture f;
  logging::CaptureForTest cap;
  // The child keeps the output pipe open after its shell is killed; it ends by itself once
  // the pipe is closed.
  f.Prints(std::string(kMaxOutputLine, 'x'), "schedule",
           "(while echo; do sleep 0.1; done) &\nwait\n");
  auto [ctx, cancel] = base::WithTimeout(kBg, std::chrono::seconds(60));
  auto d = f.s.ScheduleResources(ctx, kTwo, ThreeCandidates());
  cancel();
  ASSERT_FALSE(d.has_value());
  EXPECT_FALSE(base::Is(d.error(), base::DeadlineExceeded)) << d.error().Text();
  EXPECT_TRUE(cap.Has("failed to parse output from schedule script"));
}

// 10-schedule prints placements but exits with 1, so 20-schedule decides the result. Neither n1
// from the failed run nor n3 from the plain script may show up, and nfs-a stays unplaced.
TEST(Scheduler, OnlyTheRunThatSucceededPlaces) {
  Fixture f;
  f.Prints("a n1 nfs-a\nbroken no nfs-b\n", "10-schedule", "exit 1\n");
  f.Prints("a n2 nfs-b\n", "20-schedule");
  f.Prints("a n3 nfs-a\n", "schedule");
  auto d = f.s.ScheduleResources(kBg, kTwo, ThreeCandidates());
  ASSERT_TRUE(d.has_value()) << d.error().Text();
  Decision want;
  want.AddRelocationItem("n2", "nfs-b", kTwo.at("nfs-b"));
  EXPECT_EQ(**d, want);
}

TEST(Scheduler, ScriptFailures) {
  Fixture f;
  // The placement is valid, so the exit status alone must fail the call.
  WriteScript(f.scripts.path(), "schedule", "echo 'a n1 nfs-a'\nexit 3\n");
  auto d = f.s.ScheduleResources(kBg, kTwo, ThreeCandidates());
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().Text(), base::Quote(f.scripts / "schedule") + " failed: exit status 3");

  // The same scheduler is used again without its script, which must give a different error from a
  // script that ran and failed.
  fs::remove(f.scripts / "schedule");
  d = f.s.ScheduleResources(kBg, kTwo, ThreeCandidates());
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().Text(), base::Quote(f.scripts / "schedule") + " script is absent");
}

TEST(Scheduler, DecisionCopiesTheResourcesItPlaces) {
  Fixture f;
  f.Prints("a n9 nfs-a\nbroken yes nfs-b\na n1 unknown\n");
  Resources rs = kTwo;
  // The resource already carries a mark, so the test can tell what a new mark replaces and what it
  // keeps.
  rs["nfs-b"].SetBroken("old", f.clock);
  rs["nfs-b"].Broken->DeleteOnRelocationFailure = true;
  // Moves the clock on so that the new mark's time differs from the old one's.
  f.clock.Advance(std::chrono::hours(1));
  logging::CaptureForTest cap;
  auto d = f.s.ScheduleResources(kBg, rs, ThreeCandidates());
  ASSERT_TRUE(d.has_value()) << d.error().Text();
  // A target outside the candidates is returned as written; an unknown name is skipped.
  Decision want;
  want.AddRelocationItem("n9", "nfs-a", rs["nfs-a"]);
  // Starting from the old record states the rule: message and timestamp change, everything else
  // stays.
  Resource b = rs["nfs-b"];
  b.Broken->Msg = "scheduler moves resource to broken";
  b.Broken->Timestamp = f.clock.Now().StripMono().Local();
  want.AddBrokenItem("nfs-b", b);
  EXPECT_EQ(**d, want);
  EXPECT_TRUE((*d)->Broken.at("nfs-b").Broken->DeleteOnRelocationFailure);
  EXPECT_EQ(cap.Find("schedule script names an unknown resource, ignoring it").size(), 1u);
}

TEST(Scheduler, EmptyResourceSetRunsNothing) {
  scripting::FakeScripts runner;
  base::FakeClock clock;
  TempDir tmp;
  legacyScheduler s(runner, clock, tmp.path());
  auto d = s.ScheduleResources(kBg, {}, ThreeCandidates());
  ASSERT_TRUE(d.has_value());
  EXPECT_FALSE(d->has_value());
  // No recorded call shows that the script was not started, which an absent decision alone would
  // not prove.
  EXPECT_FALSE(runner.calls.TryRecv().has_value());
}

TEST(Scheduler, ListFilesThatCannotBeCreated) {
  scripting::FakeScripts runner;
  base::FakeClock clock;
  TempDir tmp;
  // The directory does not exist, so the very first open fails, and not with a taken name, which
  // would be retried.
  legacyScheduler s(runner, clock, tmp / "missing");
  auto d = s.ScheduleResources(kBg, kTwo, ThreeCandidates());
  ASSERT_FALSE(d.has_value());
  // The error shows a star in place of the random number, which keeps the text predictable. It
  // names the resource list because that one is created first.
  EXPECT_EQ(d.error().Text(),
            "open " + (tmp / "missing") + "/res_list.*: No such file or directory");
  EXPECT_FALSE(runner.calls.TryRecv().has_value());
}

// A file-size limit makes the writes fail: the resource list's, or only the node list's.
TEST(Scheduler, ListFilesThatCannotBeWrittenAreRemoved) {
  struct rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // The default action of SIGXFSZ would end the test process; once ignored, the write returns an
  // error instead.
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  // This list fits into the 16 bytes allowed below, so the failure moves on to the node list with
  // its 100-byte address. The first entry of kTwo alone takes 6 + 3 + 11 = 20 bytes.
  const Resources small = {{"r", Resource{.Path = "/p"}}};
  const Nodes longAddress = {{"n1", {std::string(100, 'a'), {}}}};
  struct {
    std::string what;
    Resources resources;
    Nodes nodes;
    std::string failedList;
  } cases[] = {{"resource list", kTwo, {}, "/res_list."},
               {"node list", small, longAddress, "/node_list."}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    struct rlimit low = old;
    // Only the soft limit is lowered, so it can be raised again afterwards.
    low.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &low), 0);
    auto files = prepareScheduleScriptInput(c.resources, c.nodes, tmp.path());
    // The limit holds for the whole process, so it is restored before the assertions, whose own
    // output might go to a file.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
    ASSERT_FALSE(files.has_value());
    EXPECT_TRUE(base::HasPrefix(files.error().Text(), "write " + tmp.path() + c.failedList))
        << files.error().Text();
    // In the node list case this also shows that the finished resource list was removed.
    EXPECT_TRUE(fs::is_empty(tmp.path()));
  }
  std::signal(SIGXFSZ, oldHandler);
}

TEST(Scheduler, TempDirFollowsTMPDIR) {
  const char* old = std::getenv("TMPDIR");
  // A copy, because setenv may overwrite or free what getenv pointed to; old itself is later just
  // tested for null.
  std::string saved = old ? old : "";
  for (auto [value, want] : {std::pair{"/var/tmp/x", "/var/tmp/x"}, {"", "/tmp"}}) {
    ::setenv("TMPDIR", value, 1);
    // Qualified because the plain name means the test helper's directory class here.
    EXPECT_EQ(scheduler::TempDir(), want);
  }
  // An unset variable is unset again rather than left empty, so later tests see the environment as
  // it was.
  if (old) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

}  // namespace
}  // namespace korvel::scheduler
