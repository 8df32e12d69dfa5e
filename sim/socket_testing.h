// Test helpers over a sim-mds child process: starting it on loopback, its control socket,
// and fresh loopback addresses. Test-only.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/process.h"
#include "sim/frame.h"
#include "sim/socket_client.h"

namespace korvel::sim::testing {

// Reads one line from fd within five seconds; empty on a timeout or the end.
inline std::string ReadLine(int fd) {
  std::string line;
  char ch;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0 || read(fd, &ch, 1) != 1 || ch == '\n') return line;
    line += ch;
  }
}

// A sim-mds child (program path) serving the named cluster on the given addresses, its
// servers registered for the socket transport until it ends.
class MdsChild {
 public:
  MdsChild(const std::string& program, std::string name, std::vector<std::string> addrs)
      : name_(std::move(name)) {
    control_ = ::testing::TempDir() + "/" + name_ + ".ctl";
    std::vector<std::string> argv = {program, "--name", name_, "--control", control_,
                                     "--election-delay", "60", "--heartbeat-ttl", "1"};
    for (const auto& a : addrs) {
      argv.push_back("--server");
      argv.push_back(a);
    }
    int p[2];
    EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
    base::Command cmd{program, argv, {}, -1, p[1], 2};
    auto proc = base::Process::Start(base::Background(), cmd);
    close(p[1]);
    EXPECT_TRUE(proc.has_value());
    proc_ = std::move(*proc);
    std::string line = ReadLine(p[0]);
    close(p[0]);
    std::istringstream in(line);
    std::string word;
    in >> word;
    EXPECT_EQ(word, "ready") << line;
    while (in >> word) addrs_.push_back(word);
    RegisterServersForTest(name_, addrs_);
  }
  ~MdsChild() {
    Stop();
    UnregisterServersForTest(name_);
  }
  void Stop() {
    if (!proc_) return;
    EXPECT_FALSE(proc_->Signal(SIGTERM));
    auto st = proc_->Wait();
    EXPECT_TRUE(st.has_value() && st->Success());
    proc_.reset();
  }
  void Signal(int sig) { EXPECT_FALSE(proc_->Signal(sig)); }
  // One control line's answer.
  std::string Control(const std::string& line) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un u{};
    u.sun_family = AF_UNIX;
    std::memcpy(u.sun_path, control_.c_str(), control_.size());
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&u), sizeof(u)), 0);
    std::string req = line + "\n";
    EXPECT_TRUE(WriteAll(fd, req.data(), req.size()));
    std::string answer = ReadLine(fd);
    close(fd);
    return answer;
  }
  const std::vector<std::string>& Addrs() const { return addrs_; }
  const std::string& ControlPath() const { return control_; }

 private:
  std::string name_, control_;
  std::vector<std::string> addrs_;
  std::unique_ptr<base::Process> proc_;
};

// A loopback address of 127.0.0.0/8 other than .1, so parallel runs rarely meet.
inline std::vector<std::string> FreshAddrs() {
  std::random_device rd;
  std::string host = "127.0." + std::to_string(rd() % 250 + 1) + "." +
                     std::to_string(rd() % 250 + 2);
  return {host + ":0", host + ":0", host + ":0"};
}

}  // namespace korvel::sim::testing
