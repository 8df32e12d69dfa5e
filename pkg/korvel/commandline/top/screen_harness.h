// Test support: a private tmux server whose panes run a command at a fixed size, and what the
// pane shows, for the screen smoke tests of `top` (its own test host and the tool's).
#pragma once

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace korvel::top::testing {

namespace fs = std::filesystem;

class ScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/top_screen_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    socket_ = (dir_ / "tmux").string();
  }
  void TearDown() override {
    if (out_ >= 0) close(out_);
    Tmux("kill-server");
    fs::remove_all(dir_);
  }

  // Runs a tmux command on the private server; its standard output.
  std::string Tmux(const std::string& args) {
    const std::string cmd = fmt::format("tmux -S '{}' -f /dev/null {} 2>/dev/null", socket_, args);
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char buf[4096];
      for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
      pclose(p);
    }
    return out;
  }
  std::string Read(const std::string& name) {
    std::ifstream f(dir_ / name);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

  // Starts `command` in a new 100x30 pane once the pane's output is piped to the test; the
  // pane signals "exited" when the command has ended and then waits for "finish".
  void Start(const std::string& command) {
    const std::string fifo = (dir_ / "out").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    out_ = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(out_, 0);
    const fs::path script = dir_ / "pane.sh";
    std::ofstream(script) << "tmux wait-for go\n"
                          << command << "\ntmux wait-for -S exited\ntmux wait-for finish\n";
    Tmux(fmt::format("new-session -d -s top -x 100 -y 30 'sh {}'", script.string()));
    Tmux(fmt::format("pipe-pane -t top -o 'cat > {}'", fifo));
    Tmux("wait-for -S go");
  }

  // Waits until the pane shows `text`: after every chunk of output the pane wrote, and, since
  // tmux may draw a chunk a moment after passing it on, at the latest every 100 ms.
  bool Shows(const std::string& text) {
    for (int rounds = 0; rounds < 100; ++rounds) {
      if (Tmux("capture-pane -p -t top").find(text) != std::string::npos) return true;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 100) > 0) {
        char buf[4096];
        while (read(out_, buf, sizeof buf) > 0) {
        }
      }
    }
    ADD_FAILURE() << "the pane does not show " << text << ":\n" << Tmux("capture-pane -p -t top");
    return false;
  }
  // Waits (bounded) for the pane's command to end.
  void WaitExited() {
    ASSERT_EQ(std::system(fmt::format("timeout 20 tmux -S '{}' wait-for exited", socket_).c_str()),
              0);
  }

  // Presses q; the command ends with 0 and leaves the terminal as it found it. For a pane
  // started as "stty -g > DIR/before; COMMAND; echo $? > DIR/rc; stty -g > DIR/after".
  void QuitRestores() {
    Tmux("send-keys -t top q");
    WaitExited();
    EXPECT_EQ(Read("rc"), "0\n");
    EXPECT_EQ(Read("after"), Read("before")) << "terminal modes not restored";
    EXPECT_EQ(Tmux("display -p -t top '#{alternate_on}'"), "0\n") << "still on the full screen";
    Tmux("wait-for -S finish");
  }

  fs::path dir_;
  std::string socket_;
  int out_ = -1;
};

}  // namespace korvel::top::testing
