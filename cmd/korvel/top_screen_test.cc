// `korvel top` through the test host in a tmux pane: the whole tool, its runner and the
// screen on a real terminal, over a seeded in-memory store.
#include <fstream>

#include "cmd/korvel/store_fixture.h"
#include "pkg/korvel/commandline/top/screen_harness.h"
#include "pkg/korvel/globalstate/cluster.h"
#include "pkg/korvel/kvclient/cluster/state.h"

namespace {

using korvel::top::testing::ScreenTest;
namespace globalstate = korvel::globalstate;

TEST_F(ScreenTest, TopThroughTheTool) {
  korvel::keyvalue::fake::Client store;
  store.SetNode("n1", "10.0.0.1");
  auto state = globalstate::NewCluster();
  state.Nodes["n1"] = globalstate::NewNodeBuilder()
                          .Address("10.0.0.1")
                          .Resources({{"nfs-a", globalstate::Resource{.Priority = 1}}})
                          .Build();
  state.Nodes["n2"] = globalstate::NewNodeBuilder().Address("10.0.0.2").Build();
  const auto bg = korvel::base::Background();
  ASSERT_FALSE(korvel::cluster::StoreState(bg, store, state));
  // Only n1 gets a heartbeat, which is why the screen is expected to list it as Active and n2 as
  // Inactive.
  ASSERT_FALSE(store.Put(bg, "/ha/client/n1/c1/heartbeat", "1"));
  // The host is a separate process, so the store reaches it as a file. The temporary stream closes
  // at the end of this statement, before the tool starts.
  std::ofstream(dir_ / "store.json") << korvel::tool::testing::FixtureOf(store, "n1").dump();

  const std::string d = dir_.string();
  // Terminal settings from before and after the run, and the tool's exit code, go to files because
  // the screen occupies the pane.
  Start(fmt::format(
      "stty -g > {0}/before; KORVEL_TEST_CONFIG={0}/none.json KORVEL_TEST_STORE={0}/store.json "
      "{1} top -c alpha; echo $? > {0}/rc; stty -g > {0}/after",
      d, KORVEL_TEST_HOST));
  ASSERT_TRUE(Shows("Cluster 'alpha'"));
  ASSERT_TRUE(Shows("NFS_ID"));
  const std::string plain = Tmux("capture-pane -p -t top");
  EXPECT_NE(plain.find("*M 10.0.0.1 Active"), std::string::npos) << plain;
  EXPECT_NE(plain.find("10.0.0.2 Inactive"), std::string::npos) << plain;
  // NODE_ID must be absent here, or finding it after "v" would not show that the key changed the
  // view.
  EXPECT_EQ(plain.find("NODE_ID"), std::string::npos) << plain;

  Tmux("send-keys -t top v");
  EXPECT_TRUE(Shows("NODE_ID"));

  QuitRestores();
}

}  // namespace
