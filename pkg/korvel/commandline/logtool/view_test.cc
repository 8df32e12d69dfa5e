/*
 * Runs ViewLog whole, against real files, pipes, pseudo-terminals and small shell scripts as
 * pagers, and compares the bytes written, the exit code and the error text. ViewTest gives each
 * test its own directory, flags and environment and calls the view directly. FollowTest runs it on
 * a second task and keeps in step through waits_, which the view raises each time it is about to
 * wait for the file: by then it has copied what it found and installed its signal handler, so the
 * test may append, check for silence or send a signal.
 */
#include "pkg/korvel/commandline/logtool/view.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "pkg/base/os_error.h"
#include "pkg/base/pipe.h"
#include "pkg/problemreport/test_util.h"

namespace korvel::logtool {
namespace {

namespace fs = std::filesystem;
using std::chrono::steady_clock;

// Limits the waits on a following view; they return as soon as their condition holds, so a passing
// run does not spend this time.
constexpr auto kDeadline = std::chrono::seconds(30);

// Until a test sets log_dir, loading fails. The view only logs that and goes on with the default
// directory, so tests that pass a path need no configuration.
class FakeLoader : public localconf::LocalConfigLoader {
 public:
  base::Result<localconf::Config> LoadLocalConfig() override {
    if (log_dir.empty()) return base::Unexpected(base::New("no configuration"));
    localconf::Config c = localconf::New();
    c.LogDir = log_dir;
    return c;
  }
  std::string log_dir;  // empty: loading fails
};

// A pseudo-terminal, for the views that see a terminal on their standard output.
struct Terminal {
  // A constructor cannot use ASSERT, so a failed step leaves slave empty and the tests assert on
  // it. The slave can be opened only after grantpt and unlockpt; O_NOCTTY keeps it from becoming
  // the test process's controlling terminal.
  Terminal() {
    master = base::Fd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (master && ::grantpt(master.Get()) == 0 && ::unlockpt(master.Get()) == 0) {
      slave = base::Fd(::open(::ptsname(master.Get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
    }
  }
  base::Fd master, slave;
};

class ViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "logtool-test-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so tmpl holds the real name only after this
    // call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    env_.confLoader = &loader_;
    env_.environment = {"PATH=/usr/bin:/bin"};
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Replaces a file of the same name, which lets loops reuse "log", and creates parent directories
  // for names such as "bin/show". Scripts need mode 0755 to be run.
  std::string Put(const std::string& name, const std::string& content, int mode = 0644) {
    std::string path = dir_ + "/" + name;
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    fs::permissions(path, fs::perms(mode));
    return path;
  }
  // The temporary stream closes at the end of the statement, so the bytes are in the file on
  // return and the write has raised the IN_MODIFY event that wakes a following view.
  void Append(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::app) << content;
  }

  // Runs the view with its standard output in a file; the output read back.
  std::string View(const std::string& path, Outcome& outcome) {
    // A regular file is not a terminal, so no pager starts here. O_TRUNC removes the output of an
    // earlier call in the same test.
    std::string out = dir_ + "/stdout";
    base::Fd fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    env_.stdout_fd = fd.Get();
    outcome = ViewLog(path, flags_, env_);
    return base::ReadFile(out).value_or("");
  }

  std::string dir_;
  FakeLoader loader_;
  ViewFlags flags_;
  ViewEnv env_;
};

TEST_F(ViewTest, CopiesLines) {
  struct Case {
    std::string content, want;
  };
  // Without follow, a last line lacking its line feed is still shown and gains one; an empty file
  // gives no line at all, while two bare line feeds give two empty lines.
  const Case cases[] = {
      {"a\r\nb\n", "a\nb\n"},
      {"a\nlast", "a\nlast\n"},
      {"", ""},
      {"\n\n", "\n\n"},
      {R"({"msg":"m"})"
       "\n",
       "Jan  1 00:00:00.000000  m\n"},
  };
  for (const auto& c : cases) {
    Outcome o;
    EXPECT_EQ(View(Put("log", c.content), o), c.want) << c.content;
    EXPECT_EQ(o.code, 0) << o.error.Text();
  }
}

TEST_F(ViewTest, LinesUpTo64KiB) {
  // The limit counts the bytes before the line feed: 65536 pass and 65537 fail. The short line in
  // front makes the long one start inside the buffer, so the count must run from the line's start.
  std::string longest(64 * 1024, 'a');
  Outcome o;
  EXPECT_EQ(View(Put("log", "x\n" + longest + "\n"), o), "x\n" + longest + "\n");
  EXPECT_EQ(o.code, 0) << o.error.Text();

  View(Put("log", "x\n" + longest + "b\n"), o);
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.error.Text(), "failed to parse log file: line longer than 65536 bytes");
}

TEST_F(ViewTest, ReadsGzipAndRefusesAPlainFileNamedGz) {
  std::string text = R"({"level":"info","msg":"zipped"})"
                     "\n"
                     "plain\n";
  Outcome o;
  EXPECT_EQ(View(Put("old.log.gz", problemreport::testing::Gzip(text)), o),
            "Jan  1 00:00:00.000000 INF zipped\nplain\n");
  EXPECT_EQ(o.code, 0) << o.error.Text();

  // The name alone selects the decompressor, so plain text named ".gz" fails at the gzip header,
  // before any output.
  EXPECT_EQ(View(Put("fake.log.gz", text), o), "");
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.error.Text(), "failed to open compressed log file: gzip: invalid header");
}

TEST_F(ViewTest, DefaultPathFromTheConfiguredLogDirectory) {
  loader_.log_dir = dir_ + "/srv/log";
  Put("srv/log/korvel-monitor.log", "from the daemon\n");
  Outcome o;
  EXPECT_EQ(View("", o), "from the daemon\n");
  EXPECT_EQ(o.code, 0) << o.error.Text();
}

TEST_F(ViewTest, OpenFailures) {
  // The case for this path is added only if the file is absent: on a machine that has such a log,
  // the view would show it instead of failing.
  const std::string fallback = "/var/log/korvel/korvel-monitor.log";
  struct Case {
    std::string path, want;
  };
  std::vector<Case> cases = {
      {dir_ + "/missing",
       "failed to open log file: open " + dir_ + "/missing: No such file or directory"},
  };
  // Without a configuration the daemon's default directory is read.
  if (!fs::exists(fallback)) {
    cases.push_back(
        {"", "failed to open log file: open " + fallback + ": No such file or directory"});
  }
  for (const auto& c : cases) {
    Outcome o;
    View(c.path, o);
    EXPECT_EQ(o.code, 1) << c.path;
    EXPECT_EQ(o.error.Text(), c.want);
  }
}

TEST_F(ViewTest, WriteFailureIsAGeneralFailure) {
  // Writes to /dev/full fail with ENOSPC. Only EPIPE counts as the reader having gone, so this
  // error must reach the outcome.
  base::Fd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full);
  env_.stdout_fd = full.Get();
  Outcome o = ViewLog(Put("log", "line\n"), flags_, env_);
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.error.Text(), "write: No space left on device");
}

// The pager runs when standard output is a terminal: it gets the lines (coloured, as
// colours follow the terminal), the tool's environment with LESS, and the tool's standard
// error.
TEST_F(ViewTest, PagerGetsTheLinesAndLess) {
  Terminal term;
  ASSERT_TRUE(term.slave);
  // The pager's standard output is the terminal, so the script writes to standard error, a file
  // the test can read back. "${LESS-unset}" without a colon keeps an empty LESS distinct from a
  // missing one.
  Put("bin/show", "#!/bin/sh\nprintf 'LESS=%s\\n' \"${LESS-unset}\" >&2\nexec cat >&2\n", 0755);
  std::string log = Put("log", R"({"level":"error","msg":"m"})"
                               "\n");
  struct Case {
    std::vector<std::string> extra_env;
    std::string want_less;
  };
  // FRX is given only when the environment has no LESS entry; an existing one, even empty, is
  // passed on as it is.
  const Case cases[] = {{{}, "FRX"}, {{"LESS=-S"}, "-S"}, {{"LESS="}, ""}};
  for (const auto& c : cases) {
    env_.environment = {"PATH=/nowhere:" + dir_ + "/bin:/usr/bin:/bin", "PAGER=show"};
    env_.environment.insert(env_.environment.end(), c.extra_env.begin(), c.extra_env.end());
    std::string err_path = dir_ + "/stderr";
    base::Fd err(::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    env_.stdout_fd = term.slave.Get();
    env_.stderr_fd = err.Get();
    Outcome o = ViewLog(log, flags_, env_);
    EXPECT_EQ(o.code, 0) << o.error.Text();
    EXPECT_EQ(base::ReadFile(err_path).value_or(""),
              "LESS=" + c.want_less + "\n\x1b[31mJan  1 00:00:00.000000 ERR m\x1b[0m\n");
  }
}

TEST_F(ViewTest, PagerFailuresAndEarlyExit) {
  Terminal term;
  ASSERT_TRUE(term.slave);
  env_.stdout_fd = term.slave.Get();
  std::string quit = Put("bin/quit", "#!/bin/sh\nexit 0\n", 0755);
  // Far more than a pipe holds, so the view writes on after the pager has gone.
  std::string log;
  for (int i = 0; i < 20000; ++i) log += "line " + std::to_string(i) + "\n";
  log = Put("log", log);
  struct Case {
    std::string pager;
    int code;
    std::string want;
  };
  // An empty PAGER is an error, not a request for a default. When the script quits early, a write
  // fails with EPIPE, which Copy reports as kReaderGone and the view ends with code 0.
  const Case cases[] = {
      {"", 1, "failed to start terminal pager: empty program name"},
      {"nosuchpager", 1,
       "failed to start terminal pager: executable file \"nosuchpager\" not found in PATH"},
      {quit, 0, ""},
      {"quit", 0, ""},
  };
  for (const auto& c : cases) {
    env_.environment = {"PATH=" + dir_ + "/bin", "PAGER=" + c.pager};
    Outcome o = ViewLog(log, flags_, env_);
    EXPECT_EQ(o.code, c.code) << c.pager;
    EXPECT_EQ(o.error ? o.error.Text() : "", c.want);
  }
}

TEST_F(ViewTest, NoPagerOnATerminalWritesThere) {
  Terminal term;
  ASSERT_TRUE(term.slave);
  // This pager could not be started, so code 0 shows that none was tried.
  env_.environment = {"PAGER=/nonexistent"};
  env_.stdout_fd = term.slave.Get();
  flags_.noPager = true;
  flags_.color = "never";
  Outcome o = ViewLog(Put("log", "plain\n"), flags_, env_);
  EXPECT_EQ(o.code, 0) << o.error.Text();
  char buf[64];
  ssize_t n = ::read(term.master.Get(), buf, sizeof buf);
  // The terminal turns the line feed into "\r\n" on its way to the master.
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "plain\r\n");
}

// Following: the view runs on its own task, with its standard output on a pipe that the
// test reads with a deadline, and reports each wait for the file.
class FollowTest : public ViewTest {
 protected:
  void SetUp() override {
    ViewTest::SetUp();
    auto p = base::NewPipe();
    ASSERT_TRUE(p.has_value());
    out_ = std::move(p->read);
    // The fixture keeps the write end open after the view has ended; otherwise the hang-up would
    // make poll return and OutputPending report output that is not there.
    in_ = std::move(p->write);
    flags_.follow = true;
    env_.stdout_fd = in_.Get();
    env_.waitingForTest = [this] {
      std::lock_guard<std::mutex> l(mu_);
      ++waits_;
      cv_.notify_all();
    };
  }
  void TearDown() override {
    // The view uses this fixture's members and directory, so it should end before they go. After
    // Result has called get, view_ is no longer valid and there is nothing to wait for.
    if (view_.valid()) {
      EXPECT_EQ(view_.wait_for(kDeadline), std::future_status::ready) << "view did not end";
    }
    ViewTest::TearDown();
  }

  void Start(const std::string& path) {
    // Without launch::async the call could be deferred until get, and WaitForWaits would wait for
    // a view that never started. The view reads flags_ and env_ from its own task, so set them
    // before Start.
    view_ = std::async(std::launch::async, [this, path] { return ViewLog(path, flags_, env_); });
  }
  // n counts all waits since Start, not since the last call; each step of a test asks for a higher
  // number.
  void WaitForWaits(int n) {
    std::unique_lock<std::mutex> l(mu_);
    ASSERT_TRUE(cv_.wait_for(l, kDeadline, [&] { return waits_ >= n; })) << "waits: " << waits_;
  }
  // Reads fd until exactly want has arrived (or the deadline passed).
  std::string ReadOutput(const std::string& want) { return ReadOutput(out_.Get(), want); }
  static std::string ReadOutput(int fd, const std::string& want) {
    std::string got;
    auto until = steady_clock::now() + kDeadline;
    while (got.size() < want.size() && steady_clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - steady_clock::now());
      // The cast drops fractions of a millisecond; adding 1 keeps the last stretch from becoming a
      // busy loop of zero timeouts.
      if (::poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0) continue;
      char buf[256];
      // Reads no more than is still missing, so surplus output stays in the pipe for OutputPending
      // to find.
      ssize_t n = ::read(fd, buf, std::min(sizeof buf, want.size() - got.size()));
      if (n <= 0) break;
      got.append(buf, n);
    }
    return got;
  }
  // Does not wait, so a false result means something only after WaitForWaits or Result has shown
  // that the view is done writing.
  bool OutputPending() {
    pollfd p{out_.Get(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
  Outcome Result() {
    if (view_.wait_for(kDeadline) != std::future_status::ready) return {-1, base::New("hung")};
    return view_.get();
  }

  base::Fd out_, in_;
  std::future<Outcome> view_;
  std::mutex mu_;
  std::condition_variable cv_;
  int waits_ = 0;
};

TEST_F(FollowTest, ShowsOnlyAppendedLinesWholeUntilTerminated) {
  // Following starts at the end of the file, here in the middle of a line. The first appended line
  // feed therefore completes an empty line, and the wanted output begins with "\n".
  std::string log = Put("log", "existing\npartial existing");
  Start(log);
  WaitForWaits(1);
  EXPECT_FALSE(OutputPending());

  Append(log, "\nnew 1\r\n{\"level\":\"info\",\"msg\":\"new 2\"}\n");
  EXPECT_EQ(ReadOutput("\nnew 1\nJan  1 00:00:00.000000 INF new 2\n"),
            "\nnew 1\nJan  1 00:00:00.000000 INF new 2\n");
  WaitForWaits(2);

  // A line written in two parts shows once it is complete, as one line.
  Append(log, "first half, ");
  // The view has woken, kept the unfinished text in its splitter and gone back to waiting, so
  // silence now proves that the half line was held.
  WaitForWaits(3);
  EXPECT_FALSE(OutputPending());
  Append(log, "second half\n");
  EXPECT_EQ(ReadOutput("first half, second half\n"), "first half, second half\n");
  WaitForWaits(4);

  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  Outcome o = Result();
  EXPECT_EQ(o.code, 0) << o.error.Text();
  EXPECT_FALSE(OutputPending());
}

TEST_F(FollowTest, EndsWhenTheOutputsReaderHasGone) {
  std::string log = Put("log", "existing\n");
  Start(log);
  WaitForWaits(1);
  // The view notices the closed pipe only when it writes, hence the append afterwards.
  out_.Reset();
  Append(log, "nobody reads this\n");
  Outcome o = Result();
  EXPECT_EQ(o.code, 0) << o.error.Text();
}

// Following writes to the terminal itself, coloured.
TEST_F(FollowTest, NeverStartsAPager) {
  Terminal term;
  ASSERT_TRUE(term.slave);
  env_.environment = {"PAGER=/nonexistent"};
  env_.stdout_fd = term.slave.Get();
  std::string log = Put("log", "");
  Start(log);
  WaitForWaits(1);
  Append(log, R"({"level":"error","msg":"m"})"
              "\n");
  std::string want = "\x1b[31mJan  1 00:00:00.000000 ERR m\x1b[0m\r\n";
  EXPECT_EQ(ReadOutput(term.master.Get(), want), want);
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  Outcome o = Result();
  EXPECT_EQ(o.code, 0) << o.error.Text();
}

TEST_F(FollowTest, SkipsTheContentOfAGzipFile) {
  // A compressed stream cannot be followed by seeking, so the view decompresses to the end and
  // discards the text; "old line" must not appear.
  std::string log = Put("log.gz", problemreport::testing::Gzip("old line\n"));
  Start(log);
  WaitForWaits(1);
  EXPECT_FALSE(OutputPending());
  // Takes the other signal the view handles; the earlier follow tests end with SIGTERM.
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  Outcome o = Result();
  EXPECT_EQ(o.code, 0) << o.error.Text();
}

}  // namespace
}  // namespace korvel::logtool
