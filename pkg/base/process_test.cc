/*
 * Runs real children through /bin/sh and /bin/sleep to check how Process starts, reports, kills
 * and reaps them, and how PipeReader handles a Close during a Read. RunShell is the common path:
 * it makes a pipe, gives the child the writing end as standard output, reads to the end of the
 * stream and then waits. Cases that need a context end or an early destruction call Process::Start
 * directly.
 */
#include "pkg/base/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "pkg/base/os_error.h"
#include "pkg/base/pipe.h"

namespace korvel::base {
namespace {

// The whole stream, or its failure.
Result<std::string> ReadAll(Reader& r) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = r.Read(buf);
    // EndOfStream arrives as an error but is the normal end here; other errors are passed on.
    if (!n && n.error() == EndOfStream) return out;
    if (!n) return Unexpected(n.error());
    out.append(buf, *n);
  }
}

struct Output {
  Result<ProcessState> state;
  std::string out;
};

// Runs /bin/sh -c script with env, collecting its standard output.
Output RunShell(const std::string& script, std::vector<std::string> env = {},
                const Context& ctx = Background()) {
  auto pipe = NewPipe();
  EXPECT_TRUE(pipe.has_value());
  auto reader = PipeReader::New(std::move(pipe->read)).value();
  Command cmd{"/bin/sh", {"sh", "-c", script}, std::move(env), -1, pipe->write.Get(), -1};
  auto p = Process::Start(ctx, cmd);
  // The parent's copy must go before reading: while any writing end is open, the reader never sees
  // the end of the stream.
  pipe->write.Reset();
  if (!p) return {Unexpected(p.error()), ""};
  // Read before Wait, because a child that fills the pipe blocks until someone empties it and
  // would never exit.
  auto out = ReadAll(*reader);
  EXPECT_TRUE(out.has_value());
  return {(*p)->Wait(), out.value_or("")};
}

TEST(Process, EndStates) {
  struct Case {
    std::string script;
    std::string text;
    bool success;
    // -1 when a signal ended the shell, as no exit code exists then.
    int code;
    int sig;
  } cases[] = {
      {"exit 0", "exit status 0", true, 0, 0},
      {"exit 3", "exit status 3", false, 3, 0},
      {"kill -TERM $$", "signal: terminated", false, -1, SIGTERM},
      {"kill -KILL $$", "signal: killed", false, -1, SIGKILL},
  };
  for (const auto& c : cases) {
    auto r = RunShell(c.script);
    ASSERT_TRUE(r.state.has_value()) << c.script;
    EXPECT_EQ(r.state->Text(), c.text);
    EXPECT_EQ(r.state->Success(), c.success);
    EXPECT_EQ(r.state->ExitCode(), c.code);
    EXPECT_EQ(r.state->Signal(), c.sig);
  }
  // Formatting only, with no child. Signal 40 lies past the end of the name table, so its number
  // is shown.
  EXPECT_EQ(ProcessState::SignaledBy(SIGABRT, true).Text(), "signal: aborted (core dumped)");
  EXPECT_EQ(SignalText(40), "signal 40");
}

TEST(Process, ExactArgumentsAndEnvironment) {
  // /proc/$$/environ is what execve passed; the shell's own additions do not show there.
  auto r = RunShell("printf '%s|' \"$0\" \"$1\"; /usr/bin/tr '\\0' '\\n' </proc/$$/environ",
                    {"A=1", "B=x y"});
  ASSERT_TRUE(r.state.has_value());
  EXPECT_TRUE(r.state->Success());
  // printf repeats its format for each argument: $0 gives "sh|" and the unset $1 gives "|".
  EXPECT_EQ(r.out, "sh||A=1\nB=x y\n");
}

TEST(Process, ChildInheritsNoDescriptorSignalMaskOrIgnoredSignal) {
  // A descriptor without close-on-exec, a blocked signal and an ignored one in the parent.
  int leak = ::fcntl(::open("/dev/null", O_RDONLY), F_DUPFD, 300);
  // F_DUPFD returns the lowest free number from 300 up, with close-on-exec off, so an ordinary
  // exec would pass it on.
  ASSERT_GE(leak, 300);
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  // A blocked mask and ignored signals both survive fork and exec unless the child resets them.
  pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);
  auto old_term = ::signal(SIGTERM, SIG_IGN);

  // The script uses only shell builtins, so $$ names the very process that Start launched.
  auto r = RunShell("[ -e /proc/$$/fd/" + std::to_string(leak) +
                    " ] && echo leaked; while read -r k v; do case $k in SigBlk:|SigIgn:) echo "
                    "$k $v;; esac; done </proc/$$/status");

  ::signal(SIGTERM, old_term);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::close(leak);
  ASSERT_TRUE(r.state.has_value());
  // An exact match also proves that "leaked" was not printed.
  EXPECT_EQ(r.out, "SigBlk: 0000000000000000\nSigIgn: 0000000000000000\n");
}

TEST(Process, ContextEndKillsTheChild) {
  auto [ctx, cancel] = WithCancel(Background());
  auto p =
      Process::Start(ctx, Command{"/bin/sh", {"sh", "-c", "trap '' TERM; exec /bin/sleep 100"}});
  ASSERT_TRUE(p.has_value());
  cancel();
  auto st = (*p)->Wait();
  ASSERT_TRUE(st.has_value());
  // The sleep may be ignoring SIGTERM, which exec preserves, so only SIGKILL is sure to end it.
  EXPECT_EQ(st->Text(), "signal: killed");
  // Once reaped, a signal fails instead of reaching whatever took over the id.
  auto e = (*p)->Signal(SIGKILL);
  ASSERT_NE(As<OSError>(e), nullptr);
  EXPECT_EQ(As<OSError>(e)->Code(), ESRCH);
}

TEST(Process, StartFailures) {
  auto [ended, cancel] = WithCancel(Background());
  // Ended before the table is built, so Start must refuse at its first check, without forking.
  cancel();
  struct Case {
    std::string name;
    Context ctx;
    Command cmd;
    std::string text;
  } cases[] = {
      {"ended context", ended, {"/bin/true"}, "context canceled"},
      {"missing program",
       Background(),
       {"/nonexistent/prog"},
       "start /nonexistent/prog: No such file or directory"},
      {"NUL in environment",
       Background(),
       {"/bin/true", {}, {std::string("A=x\0y", 5)}},
       "start /bin/true: environment entry \"A=x\\x00y\" contains a NUL byte"},
      {"NUL in argument",
       Background(),
       {"/bin/true", {"true", std::string("a\0", 2)}},
       "start /bin/true: argument \"a\\x00\" contains a NUL byte"},
  };
  for (const auto& c : cases) {
    auto p = Process::Start(c.ctx, c.cmd);
    ASSERT_FALSE(p.has_value()) << c.name;
    EXPECT_EQ(p.error().Text(), c.text) << c.name;
  }
}

TEST(Process, DestroyedBeforeWaitKillsAndReaps) {
  pid_t pid;
  {
    auto p = Process::Start(Background(), Command{"/bin/sleep", {"sleep", "100"}});
    ASSERT_TRUE(p.has_value());
    pid = (*p)->Pid();
  }
  // ECHILD means that no such child is left to wait for: the destructor has already reaped it.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(PipeReader, CloseWakesABlockedRead) {
  auto pipe = NewPipe().value();
  auto reader = PipeReader::New(std::move(pipe.read)).value();
  // One byte lets the first Read succeed, which shows that the reader works before it is closed.
  ASSERT_EQ(::write(pipe.write.Get(), "x", 1), 1);
  Chan<Unit> first(1);
  Error err;
  std::thread t([&] {
    char c;
    EXPECT_EQ(reader->Read({&c, 1}).value_or(0), 1u);
    first.Send(Unit{});
    auto r = reader->Read({&c, 1});  // no more data while the writer stays open
    err = r ? nullptr : r.error();
  });
  // Close comes after the first Read. Whether the second is already blocked or has yet to start,
  // it must end with ErrFileClosed.
  first.Recv();
  reader->Close();
  // The join orders the thread's write to err before the check below.
  t.join();
  EXPECT_TRUE(Is(err, ErrFileClosed)) << err.Text();
}

}  // namespace
}  // namespace korvel::base
