/*
 * Checks the logging set-up end to end, with a pipe in place of standard error and a Unix socket
 * in the temporary directory in place of the system log. A test calls Listen, then Init, then
 * writes records and reads both ends back. Listen has to come first because InitLogging connects
 * to the socket at once; leaving it out is how the absent system log is tested.
 */
#include "pkg/korvel/commandline/log_setup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

namespace korvel::commandline {
namespace {

using logging::Level;

class LogSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/log-setup-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Non-blocking, so that Stderr() stops once the pipe is empty; the write end stays open, and a
    // blocking read would wait forever.
    ASSERT_EQ(::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK), 0);
  }
  void TearDown() override {
    for (int fd : {pipe_[0], pipe_[1], sock_}) {
      if (fd >= 0) ::close(fd);
    }
    std::filesystem::remove_all(dir_);
  }
  std::string SockPath() const { return dir_ + "/log.sock"; }
  void Listen(int type) {
    sock_ = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock_, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, SockPath().c_str());
    ASSERT_EQ(::bind(sock_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    if (type == SOCK_STREAM) {
      ASSERT_EQ(::listen(sock_, 1), 0);
    }
  }
  // Datagrams queued so far.
  std::vector<std::string> Frames() {
    std::vector<std::string> out;
    char buf[65536];
    // Each recv returns one whole datagram, so one element of the result is one record.
    for (ssize_t n; (n = ::recv(sock_, buf, sizeof buf, MSG_DONTWAIT)) > 0;) {
      out.emplace_back(buf, n);
    }
    return out;
  }
  std::string Stderr() {
    std::string out;
    char buf[65536];
    for (ssize_t n; (n = ::read(pipe_[0], buf, sizeof buf)) > 0;) out.append(buf, n);
    return out;
  }
  void Init(unsigned verbose, bool quiet, Level tool) {
    cliflags::GlobalFlags f;
    f.Verbose = verbose;
    f.Quiet = quiet;
    localconf::Config c = localconf::New();
    c.ToolLogLevel = tool;
    ASSERT_FALSE(InitLogging(
        f, c, {.Logger = logger_.get(), .SyslogPaths = {SockPath()}, .StderrFd = pipe_[1]}));
  }
  // The message of each record is its level's name, which lets LevelsIn tell from the text which
  // records got through.
  void WriteEveryLevel() {
    for (Level l : {Level::Fatal, Level::Error, Level::Warning, Level::Info, Level::Debug}) {
      logging::Entry(logger_.get()).Log(l, std::string(logging::LevelText(l)));
    }
    logging::Entry(logger_.get()).Trace("trace");  // never produced: the logger is at debug
  }

  std::string dir_;
  int pipe_[2] = {-1, -1};
  int sock_ = -1;
  std::unique_ptr<logging::Logger> logger_ = std::make_unique<logging::Logger>();
};

// The levels whose records a text holds, in order.
std::vector<std::string> LevelsIn(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    auto p = l.find("msg=");
    // The word after "msg=" ends at a blank or newline. When neither follows, as in a datagram,
    // the count is far too large and substr stops at the end of the line.
    if (p != std::string::npos) out.push_back(l.substr(p + 4, l.find_first_of(" \n", p) - p - 4));
  }
  return out;
}
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  // Text after the last newline is dropped, so a record without its newline would be missing from
  // the result.
  for (size_t s = 0, e; (e = text.find('\n', s)) != std::string::npos; s = e + 1) {
    out.push_back(text.substr(s, e - s));
  }
  return out;
}

// Each case gives the --verbose count, --quiet and the tool level, then the levels expected on
// each side. Verbose 9 acts as 5, and tool level Trace still yields no trace record because the
// logger itself stops at debug.
TEST_F(LogSetupTest, ThresholdsOfBothCopies) {
  using V = std::vector<std::string>;
  struct Case {
    unsigned verbose;
    bool quiet;
    Level tool;
    V stderrLevels, syslogLevels;
  } cases[] = {
      {2, false, Level::Info, {"fatal", "error"}, {"fatal", "error", "warning", "info"}},
      {3, false, Level::Error, {"fatal", "error", "warning"}, {"fatal", "error"}},
      {9,
       false,
       Level::Trace,
       {"fatal", "error", "warning", "info", "debug"},
       {"fatal", "error", "warning", "info", "debug"}},
      {5, true, Level::Warning, {}, {"fatal", "error", "warning"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.verbose);
    // Every case needs an empty pipe and a new socket. The new logger below drops the previous
    // case's hooks, which refer to closed descriptors.
    TearDown();
    SetUp();
    logger_ = std::make_unique<logging::Logger>();
    Listen(SOCK_DGRAM);
    Init(c.verbose, c.quiet, c.tool);
    WriteEveryLevel();
    EXPECT_EQ(LevelsIn(Lines(Stderr())), c.stderrLevels);
    EXPECT_EQ(LevelsIn(Frames()), c.syslogLevels);
  }
}

TEST_F(LogSetupTest, FramesCarryPriorityTagAndTextLine) {
  Listen(SOCK_DGRAM);
  Init(2, true, Level::Debug);
  WriteEveryLevel();
  auto frames = Frames();
  ASSERT_EQ(frames.size(), 5u);
  // The priority is facility times 8 plus severity: user is 1, so critical (2) gives 10, error 11,
  // warning 12, info (6) 14 and debug (7) 15.
  const char* prio[] = {"<10>", "<11>", "<12>", "<14>", "<15>"};  // user facility
  std::string tag = " korvel[" + std::to_string(::getpid()) + "]: time=";
  for (size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(frames[i]);
    // The tag begins at offset 19, after 4 characters of priority and 15 of timestamp.
    EXPECT_EQ(frames[i].substr(0, 4), prio[i]);
    // "<10>Dec 19 04:46:26 korvel[pid]: time=..."
    EXPECT_EQ(frames[i].find(tag), 19u);
    // A datagram marks its own end, so the text line's newline must be gone; on a stream socket
    // the newline is what separates records.
    EXPECT_NE(frames[i].back(), '\n');
  }
}

TEST_F(LogSetupTest, StreamSocketWhenNoDatagramOne) {
  Listen(SOCK_STREAM);
  std::thread accept([&] {
    int c = ::accept4(sock_, nullptr, nullptr, SOCK_CLOEXEC);
    std::string got;
    char buf[4096];
    // A stream has no message boundaries, so the reader collects pieces until the newline arrives.
    for (ssize_t n; got.find('\n') == std::string::npos && (n = ::read(c, buf, sizeof buf)) > 0;) {
      got.append(buf, n);
    }
    ::close(c);
    EXPECT_EQ(got.substr(0, 4), "<11>");
    EXPECT_NE(got.find("msg=error\n"), std::string::npos) << got;
  });
  Init(2, true, Level::Info);
  logging::Entry(logger_.get()).Error("error");
  accept.join();
}

TEST_F(LogSetupTest, AbsentSystemLogIsAWarning) {
  // No socket exists here, yet Init requires success. Verbose 3 is the lowest count that lets the
  // warning reach standard error.
  Init(3, false, Level::Info);
  logging::Entry(logger_.get()).Info("after");
  std::string err = Stderr();
  EXPECT_NE(err.find("level=warning msg=\"cannot add a syslog hook for logger: dial " + SockPath()),
            std::string::npos)
      << err;
}

TEST_F(LogSetupTest, HooksFromSeveralTasks) {
  Listen(SOCK_DGRAM);
  Init(2, true, Level::Info);
  constexpr int kPerTask = 50;
  // The socket queues only a few datagrams: a reader drains it as a system logger would.
  std::thread reader([&] {
    char buf[65536];
    for (int got = 0; got < 2 * kPerTask; ++got) {
      pollfd p{sock_, POLLIN, 0};
      // The time limit turns a lost frame into a failure instead of a hang.
      ASSERT_EQ(::poll(&p, 1, 30000), 1) << "after " << got << " frames";
      ASSERT_GT(::recv(sock_, buf, sizeof buf, 0), 0);
    }
  });
  std::vector<std::thread> tasks;
  for (int t = 0; t < 2; ++t) {
    tasks.emplace_back([&] {
      for (int i = 0; i < kPerTask; ++i) logging::Entry(logger_.get()).Info("x");
    });
  }
  // The writers can finish only while the reader keeps draining the socket, so the reader is
  // joined last.
  for (auto& t : tasks) t.join();
  reader.join();
}

}  // namespace
}  // namespace korvel::commandline
