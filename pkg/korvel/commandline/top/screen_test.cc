// The screen on a real terminal: the test host runs in tmux panes of a private tmux server
// at a fixed size; the test reads what the pane shows.
#include "pkg/korvel/commandline/top/screen_harness.h"

namespace {

using korvel::top::testing::ScreenTest;
namespace fs = std::filesystem;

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

  QuitRestores();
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
