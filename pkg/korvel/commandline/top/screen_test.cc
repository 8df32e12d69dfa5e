// The screen on a real terminal: the test host runs in tmux panes of a private tmux server
// at a fixed size; the test reads what the pane shows.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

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

  fs::path dir_;
  std::string socket_;
  int out_ = -1;
};

TEST_F(ScreenTest, ShowsTogglesAndQuits) {
  const std::string d = dir_.string();
  Start(fmt::format("stty -g > {0}/before; {1}; echo $? > {0}/rc; stty -g > {0}/after", d,
                    TOP_TEST_HOST));
  ASSERT_TRUE(Shows("Cluster 'alpha'"));
  ASSERT_TRUE(Shows("NFS_ID"));
  const std::string plain = Tmux("capture-pane -p -t top");
  EXPECT_NE(plain.find("*M 10.0.0.1 Active"), std::string::npos) << plain;
  EXPECT_EQ(plain.find("NODE_ID"), std::string::npos) << plain;

  Tmux("send-keys -t top v");
  ASSERT_TRUE(Shows("NODE_ID"));
  EXPECT_TRUE(Shows("OWNER_ID"));

  // Eight lines leave no room for the whole node table of five nodes: it keeps its header
  // and one row, and the note counts the rows not shown.
  Tmux("resize-window -t top -x 60 -y 8");
  EXPECT_TRUE(Shows("4 more lines ..."));

  Tmux("send-keys -t top q");
  WaitExited();
  EXPECT_EQ(Read("rc"), "0\n");
  EXPECT_EQ(Read("after"), Read("before")) << "terminal modes not restored";
  EXPECT_EQ(Tmux("display -p -t top '#{alternate_on}'"), "0\n") << "still on the full screen";
  Tmux("wait-for -S finish");
}

TEST_F(ScreenTest, EndsWithoutAScreen) {
  struct Case {
    std::string redirect;
    std::string rc;
    std::string message;
  };
  const Case cases[] = {
      {"TERM=nosuchterm {host}", "1", "unknown terminal type \"nosuchterm\""},
      {"{host} > /dev/null", "1", "standard output is not a terminal"},
      {"{host} < /dev/null", "1", "standard input is not a terminal"},
      {"{host} unregistered", "5", "This node is not registered in cluster \"alpha\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.redirect);
    const std::string d = dir_.string();
    Start(fmt::format("{} 2> {}/err; echo $? > {}/rc",
                      fmt::format(fmt::runtime(c.redirect), fmt::arg("host", TOP_TEST_HOST)), d,
                      d));
    WaitExited();
    EXPECT_EQ(Read("rc"), c.rc + "\n");
    EXPECT_EQ(Read("err"), c.message + "\n");
    Tmux("wait-for -S finish");
    Tmux("kill-server");
    close(out_);
    out_ = -1;
    fs::remove(dir_ / "out");
  }
}

}  // namespace
