// The local cluster itself: the daemons start on every node and the leading server's node
// alone is master; `stop` ends them cleanly and leaves nothing behind, even after a start
// that was killed half-way.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "tests/e2e/harness.h"

namespace korvel::e2e {
namespace {

using namespace std::chrono_literals;

// The host's network links, by name.
std::set<std::string> HostLinks() {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator("/sys/class/net")) {
    out.insert(e.path().filename());
  }
  return out;
}

// Pids of the processes whose command line mentions `word`.
std::vector<int> ProcessesNaming(const std::string& word) {
  std::vector<int> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string n = e.path().filename();
    if (n.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmd = ReadAll(e.path() / "cmdline");
    for (auto& c : cmd) {
      if (c == '\0') c = ' ';
    }
    if (cmd.find(word) != std::string::npos && std::stoi(n) != ::getpid()) {
      out.push_back(std::stoi(n));
    }
  }
  return out;
}

TEST(LocalCluster, LeadingServersNodeAloneIsMasterAndStopIsClean) {
  KORVEL_E2E_SKIP_UNLESS_SUPPORTED();
  auto c = Cluster::Start({.nodes = 3, .grace_s = 1});
  ASSERT_TRUE(c);
  auto st = c->Status();
  ASSERT_EQ(st["nodes"].size(), 3u);
  for (const auto& n : st["nodes"]) EXPECT_EQ(n["daemon"], "running") << n.dump();
  const int leader = st["leader"].get<int>();
  ASSERT_GE(leader, 1);
  // Server I lives on node I.
  ASSERT_TRUE(c->WaitFor("is_master 1 on the leading server's node only", 20s, [&] {
    for (int i = 1; i <= 3; ++i) {
      if (c->Metric(i, "korvel_is_master") != (i == leader ? 1.0 : 0.0)) return false;
    }
    return true;
  }));

  auto stop = c->Script({"stop"});
  c->Stopped();
  EXPECT_EQ(stop.code, 0) << stop.out << stop.err;
  for (int i = 1; i <= 3; ++i) {
    bool exited = false;
    for (const auto& l : c->Log(i)) {
      if (l.value("msg", "") == "exit") exited = l.value("code", -1) == 0;
    }
    EXPECT_TRUE(exited) << "node " << i << ": no \"exit\" record with code 0";
  }
}

TEST(LocalCluster, RebootRestartsTheDaemonWithANewClientAndAFreshRunDirectory) {
  KORVEL_E2E_SKIP_UNLESS_SUPPORTED();
  auto c = Cluster::Start({.nodes = 2, .grace_s = 1});
  ASSERT_TRUE(c);
  const auto before = c->Status()["nodes"][1];
  ASSERT_EQ(c->Node(2, {"exec", "touch", "/var/run/korvel/left-over"}).code, 0);
  ASSERT_EQ(c->Node(2, {"reboot"}).code, 0);
  ASSERT_TRUE(c->WaitFor("node 2 running again with a new client", 20s, [&] {
    auto n = c->Status()["nodes"][1];
    return n["daemon"] == "running" && n["client_id"] != before["client_id"] &&
           n["pid"] != before["pid"];
  }));
  const std::string client = c->Status()["nodes"][1]["client_id"];
  EXPECT_NE(c->Node(2, {"exec", "test", "-e", "/var/run/korvel/left-over"}).code, 0);
  EXPECT_EQ(
      c->Node(2, {"exec", "cat", "/mnt/belvarin-" + c->name() + "/.marlox.info/clientid"}).out,
      client + "\n");
  // The stand-in keeps the new client's heartbeat.
  auto hb = c->Korvel(1, {"kvtool", "get", "/ha/client/0000000000000002/" + client + "/heartbeat"});
  EXPECT_NE(hb.out.find("heartbeat"), std::string::npos) << hb.out << hb.err;
  EXPECT_TRUE(c->WaitFor("a second \"start\" record on node 2", 20s, [&] {
    int starts = 0;
    for (const auto& l : c->Log(2)) {
      starts += l.value("msg", "") == "start" && l.value("component", "") == "korvel_monitor";
    }
    return starts == 2;
  }));
}

TEST(LocalCluster, StopAfterAKilledStartLeavesNoProcessLinkOrMount) {
  KORVEL_E2E_SKIP_UNLESS_SUPPORTED();
  const std::string name = ClusterName("killed-start");
  const std::string dir = "/run/korvel-cluster/" + name;
  ASSERT_EQ(RunScript({"--name", name, "stop"}).code, 0);
  const auto links = HostLinks();
  const std::string mounts = ReadAll("/proc/self/mounts");

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setpgid(0, 0);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::setenv("KORVEL_CLUSTER_BUILD", KORVEL_BUILD_DIR, 1);
    ::execl(KORVEL_SOURCE_DIR "/scripts/cluster", "cluster", "--name", name.c_str(), "start", "-n",
            "3", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Half-way: the second node's holder exists, the third not yet.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (ReadAll(dir + "/procs").find("supervisor2 ") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  const std::string procs = ReadAll(dir + "/procs");
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ASSERT_NE(procs.find("supervisor2 "), std::string::npos) << "start never got half-way";

  // A daemon stopped before it reached the store may exit 1: only what is left counts.
  auto stop = RunScript({"--name", name, "stop"});
  EXPECT_LE(stop.code, 1) << stop.out << stop.err;
  EXPECT_EQ(ProcessesNaming(dir), std::vector<int>{});
  EXPECT_EQ(ProcessesNaming("--name " + name), std::vector<int>{});
  std::istringstream in(procs);
  for (std::string role; in >> role;) {
    int p = 0;
    long long t = 0;
    in >> p >> t;
    std::string stat = ReadAll("/proc/" + std::to_string(p) + "/stat");
    EXPECT_TRUE(stat.empty() || stat.find(" " + std::to_string(t) + " ") == std::string::npos)
        << role << " " << p << " still runs";
  }
  EXPECT_EQ(HostLinks(), links);
  EXPECT_EQ(ReadAll("/proc/self/mounts"), mounts);
  // Only the copied logs remain, and a second stop is a no-op.
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    EXPECT_EQ(e.path().filename(), "logs");
  }
  EXPECT_EQ(RunScript({"--name", name, "stop"}).code, 0);
}

}  // namespace
}  // namespace korvel::e2e
