/*
 * Runs the script runner on real shell scripts, written to a fresh temporary directory for each
 * test, and checks the returned error, the log records in capture_ and the execution counter. The
 * scripts tell what they did through an order file, standard output or standard error. A test that
 * cancels a run puts it on a thread of its own, waits on a channel until the script has started,
 * cancels, and joins before it reads the error which that thread wrote. The counter is shared by
 * the whole process, so tests look it up by paths inside their own directory.
 */
#include "pkg/scripting/runner.h"

#include <gtest/gtest.h>
#include <prometheus/text_serializer.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "pkg/base/reaper.h"
#include "pkg/base/text.h"
#include "pkg/instrumentation/metrics.h"
#include "pkg/logging/capture.h"
#include "pkg/scripting/error.h"
#include "pkg/scripting/interface.h"

namespace korvel::scripting {
namespace {

namespace fs = std::filesystem;

// The whole stream, or its failure.
base::Result<std::string> ReadAll(base::Reader& r) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = r.Read(buf);
    if (!n && n.error() == base::EndOfStream) return out;
    if (!n) return base::Unexpected(n.error());
    out.append(buf, *n);
  }
}

// An output handler that reports the first output on `started`, then reads to the end.
Op SignalFirstOutput(base::Chan<base::Unit> started) {
  return WithOutputHandler([started](base::Reader& r) {
    char b[64];
    // Only the first read signals: callers receive once, and a further Send on their one-slot
    // channel could block the reader.
    for (bool first = true;; first = false) {
      auto n = r.Read(b);
      // Any failure ends the handler, not just the end of the stream, so it also returns when the
      // runner closes the pipe after cancellation.
      if (!n) return;
      if (first) started.Send(base::Unit{});
    }
  });
}

// The value of korvel_script_executions_total{type=path, err=err}, or "" without it.
std::string ExecutionCount(const std::string& path, const std::string& err) {
  // Matches the text as the serializer writes it: err comes before type, and quotes or backslashes
  // in err must already be escaped by the caller.
  std::string text =
      prometheus::TextSerializer().Serialize(instrumentation::DefaultRegistry()->Collect());
  std::string prefix = "korvel_script_executions_total{err=\"" + err + "\",type=\"" + path + "\"} ";
  for (const auto& l : base::Split(text, "\n")) {
    if (base::HasPrefix(l, prefix)) return l.substr(prefix.size());
  }
  return "";
}

std::string StderrOf(const logging::Record& r) {
  const auto* v = r.Find("stderr");
  return v ? v->Text() : "<none>";
}

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, hence a modifiable string.
    std::string tmpl = (fs::temp_directory_path() / "scripting-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes an executable #!/bin/sh script; it gets no PATH, so programs need full paths.
  std::string Script(const std::string& name, const std::string& body) {
    std::string p = dir_ + "/" + name;
    // The temporary stream closes at the end of this statement. A file still open for writing
    // could not be executed (ETXTBSY).
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), 0755);
    return p;
  }
  // A script that notes its name in the run order and exits with code.
  std::string Noting(const std::string& name, int code) {
    // echo and exit are built into the shell, so they work without a PATH. Appending keeps one
    // line for each script, in the order they ran.
    return Script(name, "echo " + name + " >>" + dir_ + "/order\nexit " + std::to_string(code));
  }
  // Without an order file the result is empty, which means that no noting script ran.
  std::string Order() const {
    std::ifstream f(dir_ + "/order");
    std::stringstream ss;
    ss << f.rdbuf();
    return std::string(base::TrimSpace(ss.str()));
  }

  // Lives as long as the test, so the records of all cases in a table add up.
  logging::CaptureForTest capture_;
  std::string dir_;
};

TEST_F(RunnerTest, FindAllScriptsKeepsRegularVariantsInByteOrder) {
  // Three characters are cut whatever they are: "xx.fence" therefore counts, while "1-fence"
  // leaves "ence" and "10-fencing" leaves "fencing". "fe" is too short to be cut.
  for (auto n : {"fence", "20_fence", "xx.fence", "10-fence", "10-fencing", "fe", "1-fence"}) {
    Script(n, "exit 0");
  }
  // The names of the link and the directory would fit; only their type keeps them out.
  fs::create_symlink(dir_ + "/10-fence", dir_ + "/05-fence");
  fs::create_directory(dir_ + "/07-fence");
  auto got = FindAllScripts("fence", dir_);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (std::vector<std::string>{"10-fence", "20_fence", "xx.fence"}));
}

TEST_F(RunnerTest, VariantOrderAndResult) {
  struct Case {
    std::string name;
    int first_code;  // 10-fence; 20-fence always fails
    int plain_code;  // -1: no plain script
    std::vector<Op> ops;
    std::string order;
    std::string err;  // "" for success; $P stands for the plain script's path
  } cases[] = {
      {"first success stops", 0, 0, {}, "10-fence", ""},
      {"failures fall through", 1, 0, {}, "10-fence\n20-fence\nfence", ""},
      {"execute all takes the plain result",
       0,
       4,
       {WithExecuteAll()},
       "10-fence\n20-fence\nfence",
       "\"$P\" failed: exit status 4"},
      {"missing plain script after variants",
       1,
       -1,
       {},
       "10-fence\n20-fence",
       "\"$P\" script is absent"},
      {"missing plain script ignored",
       1,
       -1,
       {WithIgnoreMissingScript()},
       "10-fence\n20-fence",
       ""},
      {"execute all with missing plain script",
       0,
       -1,
       {WithExecuteAll()},
       "10-fence\n20-fence",
       "\"$P\" script is absent"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the order file and the plain script of the previous case; a leftover "fence" would
    // spoil the cases that expect none.
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    Noting("10-fence", c.first_code);
    Noting("20-fence", 1);
    if (c.plain_code >= 0) Noting("fence", c.plain_code);
    c.ops.push_back(WithScriptsDir(dir_));
    base::Error err = Default().RunAll(base::Background(), "fence", c.ops);
    EXPECT_EQ(Order(), c.order);
    std::string want = c.err;
    if (auto at = want.find("$P"); at != std::string::npos) want.replace(at, 2, dir_ + "/fence");
    EXPECT_EQ(err ? err.Text() : "", want);
  }
  // Under execute-all a failing variant is reported, though it does not decide the result.
  auto warned = capture_.Find("script variant failed");
  // One warning from each of the two execute-all cases: there 10-fence succeeds and 20-fence
  // fails. Variants that fail without execute-all are not warned about.
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_EQ(warned[0].level, logging::Level::Warning);
  EXPECT_EQ(warned[0].Find("path")->Text(), dir_ + "/20-fence");
  EXPECT_EQ(warned[0].Find("error")->Text(), "\"" + dir_ + "/20-fence\" failed: exit status 1");
}

TEST_F(RunnerTest, UnlistableDirectoryFailsBeforeAnyScript) {
  Script("fence", "exit 0");
  struct Case {
    std::string dir;
    std::string err;
  } cases[] = {
      {dir_ + "/none", "open " + dir_ + "/none: No such file or directory"},
      {dir_ + "/fence", "open " + dir_ + "/fence: Not a directory"},
  };
  for (const auto& c : cases) {
    // Ignoring a missing script does not extend to the directory, so both cases still fail
    // although the option is set.
    base::Error err = RunAllScripts(base::Background(), "fence",
                                    {WithScriptsDir(c.dir), WithIgnoreMissingScript()});
    EXPECT_EQ(err.Text(), c.err);
  }
}

TEST_F(RunnerTest, SymlinkedPlainScriptRuns) {
  std::string target = Noting("real", 0);
  // The plain script may be a link, unlike a variant. The order shows "real" because the target
  // notes its own name.
  fs::create_symlink(target, dir_ + "/fence");
  EXPECT_FALSE(RunAllScripts(base::Background(), "fence", {WithScriptsDir(dir_)}));
  EXPECT_EQ(Order(), "real");
}

TEST_F(RunnerTest, ScriptSeesExactlyItsEnvironment) {
  // /proc/$$/environ holds what the script was started with, before the shell adds to it.
  std::string p = Script("env", "/usr/bin/tr '\\0' '\\n' </proc/$$/environ");
  // Written on the handler's thread. RunScript joins that thread before it returns here, as the
  // context is never cancelled, so the test can read it without a lock.
  std::string out;
  base::Error err =
      RunScript(base::Background(), p,
                {WithEnvironment({"EVENT=FENCE"}), WithEnvironment({"NODE_ID=ab", "X=a b"}),
                 WithOutputHandler([&](base::Reader& r) { out = ReadAll(r).value_or(""); })});
  EXPECT_FALSE(err) << err.Text();
  // The runner's own entry comes first, then those of both WithEnvironment options in the order
  // given; the second option adds to the first.
  EXPECT_EQ(out, "X_KORVEL_CALLER=1\nEVENT=FENCE\nNODE_ID=ab\nX=a b\n");

  auto started = capture_.Find("execute script");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(*started[0].Find("args"), logging::Value(logging::Value::Strings{}));
  EXPECT_EQ(started[0].Find("env")->Text(), "[X_KORVEL_CALLER=1 EVENT=FENCE NODE_ID=ab X=a b]");
  auto ended = capture_.Find("script executed");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].Find("exit_status")->Text(), "exit status 0");
  EXPECT_NE(ended[0].Find("run_time"), nullptr);
}

TEST_F(RunnerTest, OutcomesErrorsAndMetricLabels) {
  std::string failing = Script("fails", "exit 3");
  std::string ok = Script("ok", "exit 0");
  std::string missing = dir_ + "/missing";
  std::string stat_err = "stat " + missing + ": No such file or directory";
  // err is the text RunScript returns, label the one the metric records. They can disagree: an
  // ignored missing script returns success and is still counted under its stat error.
  struct Case {
    std::string name;
    std::string path;
    std::vector<Op> ops;
    std::string err;
    std::string label;
  } cases[] = {
      {"exit 3", failing, {}, "\"" + failing + "\" failed: exit status 3", "exit status 3"},
      {"success", ok, {}, "", "ok"},
      {"missing", missing, {}, "\"" + missing + "\" script is absent", stat_err},
      {"missing ignored", missing, {WithIgnoreMissingScript()}, "", stat_err},
      {"NUL in environment",
       ok,
       {WithEnvironment({std::string("A=x\0y", 5)})},
       "start " + ok + ": environment entry \"A=x\\x00y\" contains a NUL byte",
       "start " + ok + ": environment entry \\\"A=x\\\\x00y\\\" contains a NUL byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string before = ExecutionCount(c.path, c.label);
    base::Error err = RunScript(base::Background(), c.path, c.ops);
    EXPECT_EQ(err ? err.Text() : "", c.err);
    // "missing" and "missing ignored" share path and label, so the second of them finds "1" and
    // must leave "2"; the other cases start without a count.
    EXPECT_EQ(ExecutionCount(c.path, c.label), before.empty() ? "1" : "2");
  }
  base::Error err = RunScript(base::Background(), failing, {});
  // Error is this namespace's class, carried inside the base::Error; As reaches it, and with it
  // the exit code.
  const auto* se = base::As<Error>(err);
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->ProcessState().ExitCode(), 3);
  EXPECT_TRUE(capture_.Has("script is absent"));
  EXPECT_TRUE(capture_.Has("ignore missing script"));
}

TEST_F(RunnerTest, StderrLinesAreLogged) {
  std::string p = Script("talk", "printf 'one\\r\\ntwo\\n\\nlast' >&2");
  EXPECT_FALSE(RunScript(base::Background(), p, {}));
  std::vector<std::string> lines;
  // ReadStderr logs its lines under an empty message, which is what Find("") selects here.
  for (const auto& r : capture_.Find("")) {
    EXPECT_EQ(r.level, logging::Level::Debug);
    EXPECT_EQ(r.Find("path")->Text(), p);
    lines.push_back(StderrOf(r));
  }
  // The "\r" before a line end is dropped, the empty line is kept, and "last" is logged although
  // no newline follows it.
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "", "last"}));
}

// Output that is never read in full must not block the script.
TEST_F(RunnerTest, OverlongStderrLineAndEarlyHandlerReturnBothFinish) {
  // s is 128 KiB; 512 KiB more follow on the stream, far more than a pipe holds.
  std::string grow = "s=x; for i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17; do s=$s$s; done\n";
  // Seventeen doublings of one "x" make 131072 bytes, twice the 65536 that ReadStderr accepts for
  // a line.
  struct Case {
    std::string name;
    std::string body;
    bool handler;
  } cases[] = {
      {"long stderr line",
       grow + "echo before >&2\n" +
           "printf '%s\\n' \"$s\" \"$s\" \"$s\" \"$s\" \"$s\" >&2\n"
           "echo after >&2",
       false},
      {"handler stops early", grow + "printf '%s\\n' \"$s\" \"$s\" \"$s\" \"$s\" \"$s\"", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string p = Script("big", c.body);
    std::vector<Op> ops;
    if (c.handler) {
      ops.push_back(WithOutputHandler([](base::Reader& r) {
        // Takes one byte and returns. Unless the runner drained the rest, the script would block
        // on a full pipe and this run would never end.
        char b[1];
        (void)r.Read(b);
      }));
    }
    EXPECT_FALSE(RunScript(base::Background(), p, ops));
  }
  auto warned = capture_.Find("failed to read stderr from script");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, logging::Level::Warning);
  std::vector<std::string> lines;
  for (const auto& r : capture_.Find("")) lines.push_back(StderrOf(r));
  // "after" is absent because logging stops for good at the over-long line.
  EXPECT_EQ(lines, std::vector<std::string>{"before"});
  // One record for each case: the rest of standard error in the first, the rest of standard output
  // in the second.
  EXPECT_EQ(capture_.Find("discarded unread script output").size(), 2u);
}

TEST_F(RunnerTest, CancellationKillsTheScript) {
  // exec puts sleep in the shell's place, so the process that is killed is also the one holding
  // the pipes. The second body ignores SIGTERM, and an ignored signal stays ignored across exec,
  // so a polite signal would not end it.
  struct Case {
    std::string name;
    std::string body;
  } cases[] = {
      {"plain", "echo started\nexec /bin/sleep 1000"},
      {"ignoring-sigterm", "trap '' TERM\necho started\nexec /bin/sleep 1000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string p = Script(c.name, c.body);
    auto [ctx, cancel] = base::WithCancel(base::Background());
    base::Chan<base::Unit> started(1);
    base::Error err;
    std::jthread run([&, ctx = ctx] { err = RunScript(ctx, p, {SignalFirstOutput(started)}); });
    // Output proves that the script is running; a cancellation before that could meet a run that
    // has not started its process yet.
    started.Recv();
    cancel();
    run.join();
    EXPECT_EQ(err.Text(), "\"" + p + "\" failed: signal: killed");
    ASSERT_NE(base::As<Error>(err), nullptr);
    EXPECT_EQ(base::As<Error>(err)->ProcessState().Signal(), SIGKILL);
    // Each case has its own script name, hence its own path and a count that starts from nothing.
    EXPECT_EQ(ExecutionCount(p, "signal: killed"), "1");
  }
}

TEST_F(RunnerTest, HandlerThatDoesNotReturnIsGivenUpAfterFiveSeconds) {
  std::string p = Script("slow", "echo started\nexec /bin/sleep 1000");
  // Lets the five seconds pass without a real wait.
  base::FakeClock clock;
  base::Chan<base::Unit> in_handler(1), release(0);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Error err;
  std::jthread run([&, ctx = ctx] {
    // The handler captures the channels by value because it outlives this run, and may outlive the
    // test's locals too.
    err = RunScript(ctx, p, {WithClockForTest(clock), WithOutputHandler([=](base::Reader& r) {
                               char b[64];
                               (void)r.Read(b);  // the script has started
                               in_handler.Send(base::Unit{});
                               release.Recv();  // ignores its pipe
                             })});
  });
  in_handler.Recv();
  cancel();
  // Time may move only once the runner has armed its timer. An earlier Advance would not count
  // towards the grace time, and the join below would hang.
  clock.BlockUntilArmed(1);
  clock.Advance(std::chrono::seconds(5));
  run.join();
  // Giving up on the handler does not change the result, which still comes from the killed
  // process.
  EXPECT_EQ(err.Text(), "\"" + p + "\" failed: signal: killed");
  EXPECT_TRUE(
      capture_.Has("timeout elapsed while waiting for stdout and stderr handlers to finish"));
  // The handler still runs, owned by the reaper.
  EXPECT_GE(base::ProcessReaper().Pending(), 1u);
  // Lets the handler's Recv return, so that the thread held by the reaper can end.
  release.Close();
}

TEST_F(RunnerTest, ParallelRunsFinishIndependently) {
  std::string slow = Script("slow", "echo started\nexec /bin/sleep 1000");
  std::string quick = Script("quick", "echo quick >&2");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Chan<base::Unit> started(1);
  base::Error slow_err;
  std::jthread run(
      [&, ctx = ctx] { slow_err = RunScript(ctx, slow, {SignalFirstOutput(started)}); });
  started.Recv();
  // The slow script holds its pipes; the quick one must not wait for them.
  EXPECT_FALSE(RunScript(base::Background(), quick, {}));
  // The quick run has already returned at this point, while the slow script was still running, so
  // it cannot have waited for it.
  cancel();
  run.join();
  EXPECT_EQ(slow_err.Text(), "\"" + slow + "\" failed: signal: killed");
}

}  // namespace
}  // namespace korvel::scripting
