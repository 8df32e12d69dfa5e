// Failover end to end: the whole daemon (the entry's test host) leads a cluster kept by the
// storage-cluster stand-in's engine in its process, on the real clock, with the master's
// hook scripts real in a temporary directory; the other nodes are heartbeats the stand-in
// keeps alive (time-to-live 1 s) and simulated agents answering their inboxes. Each run
// stops one node's heartbeat and times it until every resource the node held is on another
// node's list with nothing in transition (relocated and acknowledged), then lets the node
// come back. Printed beside the floor: heartbeat time-to-live + crash grace period + the
// master's hook scripts' own time + 2 x (resources moved) level-9 compressions of the state.
// Goals: within 0.5 s of the floor for 10 resources on 3 nodes, within 1.3 x the floor for
// 200 resources on 64 nodes x 200 resources.
//
//   failover_bench [runs]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/korvel-monitor/test_hooks.h"

namespace {

namespace fs = std::filesystem;

constexpr double kHeartbeatTTL = 1.0;        // the test host's, on the stand-in
constexpr double kCrashGrace = 3.333333333;  // the crash processor's built-in
constexpr int kAnswerSeconds = 600;          // for any one command

// The test host as a child, driven by numbered commands on its standard input.
class Host {
 public:
  Host(const fs::path& dir, const std::string& nodes) : dir_(dir) {
    std::ofstream(dir / "korvel.json")
        << R"({"backend": {"belvarin_kv": {}}, "log_dir": ")" << dir.string() << R"("})";
    std::vector<std::string> envs{
        "KORVEL_TEST_CONFIG=" + (dir / "korvel.json").string(), "KORVEL_TEST_STORE=sim",
        "KORVEL_TEST_MASTER=" + korvel::korvel_monitor::WriteMasterHooks(dir).string(),
        "KORVEL_TEST_NODES=" + nodes,
        // The same nodes fail over again and again: no per-hour suspension.
        "KORVEL_TEST_PER_HOUR=0"};
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args{KORVEL_TEST_HOST, "-c", "c1", "-p", "127.0.0.1:0"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    if (::posix_spawn(&pid_, KORVEL_TEST_HOST, &fa, nullptr, argv.data(), envp.data()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Host() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st;
      ::waitpid(pid_, &st, 0);
    }
    ::close(in_);
    ::close(out_);
  }

  bool Ready() { return pid_ > 0 && !Until("metrics listening ").empty(); }
  // The lines the host printed while carrying out the command, other than its script runs.
  std::vector<std::string> Ask(const std::string& cmd) {
    const std::string seq = std::to_string(++seq_);
    const std::string line = seq + " " + cmd + "\n";
    if (::write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return {};
    std::vector<std::string> out;
    std::istringstream text(Until("done " + seq + "\n"));
    for (std::string l; std::getline(text, l);) {
      if (!l.starts_with("script ") && !l.starts_with("done ")) out.push_back(l);
    }
    return out;
  }

 private:
  // Reads until `text` has appeared and returns what came before and with it; empty at the
  // end of the output or after kAnswerSeconds of silence.
  std::string Until(const std::string& text) {
    char buf[65536];
    for (;;) {
      if (size_t at = seen_.find(text); at != std::string::npos) {
        std::string head = seen_.substr(0, at + text.size());
        seen_.erase(0, at + text.size());
        return head;
      }
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, kAnswerSeconds * 1000) != 1) return {};
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return {};
      seen_.append(buf, n);
    }
  }

  fs::path dir_;
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  int seq_ = 0;
  std::string seen_;
};

// The value after `word ` in the first line holding it; negative when absent.
double Field(const std::vector<std::string>& lines, const std::string& word) {
  for (const auto& l : lines) {
    std::istringstream in(l);
    for (std::string w; in >> w;) {
      if (w == word && in >> w) {
        char* end = nullptr;
        const double v = std::strtod(w.c_str(), &end);
        return end != w.c_str() && *end == '\0' ? v : -1;
      }
    }
  }
  return -1;
}

struct Run {
  double took, floor;
};

// Fails over each victim in turn (each comes back before the next run) and prints the rows.
bool Scenario(const std::string& title, const std::string& nodes,
              const std::vector<std::string>& victims, double goalSlack, double goalFactor) {
  char tmpl[] = "/tmp/korvel-failover-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  std::vector<Run> runs;
  {
    Host h(dir, nodes);
    if (!h.Ready()) {
      std::printf("%s: the daemon did not start\n", title.c_str());
      return false;
    }
    std::printf(
        "%s\n  run  resources  failover(s)  floor(s)  [ttl %.1f + grace %.3f + scripts "
        "+ 2 x n compressions]\n",
        title.c_str(), kHeartbeatTTL, kCrashGrace);
    for (const auto& v : victims) {
      const double compression = Field(h.Ask("compress"), "compression");
      const auto answer = h.Ask("failover " + v);
      const double took = Field(answer, "failover");
      const double scripts = Field(answer, "scripts");
      const double moved = Field(answer, "resources");
      if (took < 0 || scripts < 0 || moved < 0 || compression < 0) {
        for (const auto& l : answer) std::printf("  %s\n", l.c_str());
        break;
      }
      const double floor = kHeartbeatTTL + kCrashGrace + scripts + 2 * moved * compression;
      runs.push_back({took, floor});
      std::printf("  %3zu  %9.0f  %11.3f  %8.3f  [scripts %.3f, compression %.4f]\n", runs.size(),
                  moved, took, floor, scripts, compression);
      h.Ask("keep " + v);
    }
  }
  fs::remove_all(dir);
  if (runs.size() != victims.size()) return false;
  std::vector<double> over, ratio;
  for (const auto& r : runs) {
    over.push_back(r.took - r.floor);
    ratio.push_back(r.took / r.floor);
  }
  std::sort(over.begin(), over.end());
  std::sort(ratio.begin(), ratio.end());
  const double medianOver = over[over.size() / 2], medianRatio = ratio[ratio.size() / 2];
  if (goalSlack > 0) {
    std::printf("  median over the floor: %.3f s (goal <= %.1f s): %s\n\n", medianOver, goalSlack,
                medianOver <= goalSlack ? "met" : "missed");
  } else {
    std::printf("  median failover / floor: %.3f (goal <= %.1f): %s\n\n", medianRatio, goalFactor,
                medianRatio <= goalFactor ? "met" : "missed");
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::vector<std::string> small, large;
  for (int i = 0; i < runs; ++i) small.push_back(i % 2 == 0 ? "n2" : "n3");
  std::string nodes;
  for (int n = 1; n <= 64; ++n) {
    char id[8];
    std::snprintf(id, sizeof id, "m%02d", n);
    nodes += std::string(nodes.empty() ? "" : " ") + id + "=*200";
    if (n <= runs) large.push_back(id);
  }
  bool ok =
      Scenario("a node holding 10 resources on a 3-node cluster", "n2=*10 n3=", small, 0.5, 0);
  ok = Scenario("a node holding 200 resources on a 64-node x 200-resource state", nodes, large, 0,
                1.3) &&
       ok;
  return ok ? 0 : 1;
}
