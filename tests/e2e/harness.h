// The end-to-end test harness: a local cluster made by scripts/cluster (real daemons, the
// storage stand-in over its sockets, nodes in namespaces), and what the tests read of it:
// each node's JSON log, hook records and /metrics. Waits poll observable state with a
// deadline, since the events happen in other processes.
// A Cluster is used by one test thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvel::e2e {

struct Run {
  int code = -1;
  std::string out, err;
};

struct ClusterOptions {
  int nodes = 3;
  std::string name;  // empty: "e2e-" and the running test's name
  std::optional<int> grace_s;
  std::vector<std::pair<std::string, std::string>> env;  // passed to scripts/cluster
};

// A reason when this machine cannot run the tests (not root, no namespaces, a missing
// tool); tests GTEST_SKIP() << reason.
std::optional<std::string> Unsupported();

// A cluster name for a test: "e2e-", base (shortened) and a tag of this source tree, so that
// two checkouts running the same tests at once never share a cluster.
std::string ClusterName(std::string_view base);

// A file's whole content; empty when it cannot be read.
std::string ReadAll(const std::string& path);
// Node i's id, as scripts/cluster gives it (its host id) and the cluster state names it.
std::string NodeId(int i);
// The wall clock in epoch seconds, as hook records ("t") and log times tell it.
double Now();

// The JSON objects of a text of lines (logs, hook records, the tool's --json output); other
// lines are skipped.
std::vector<nlohmann::json> JsonLines(const std::string& text);

// Runs scripts/cluster with args (and env added to the environment); no cluster needed.
Run RunScript(const std::vector<std::string>& args,
              const std::vector<std::pair<std::string, std::string>>& env = {});

class Cluster {
 public:
  // Starts the cluster; on a failure the test fails with the script's output (log tails)
  // and the result is null.
  static std::unique_ptr<Cluster> Start(ClusterOptions o);
  // scripts/cluster stop, checked (exit 0).
  ~Cluster();
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  Run Script(std::vector<std::string> args);         // scripts/cluster --name C <args...>
  Run Node(int i, std::vector<std::string> args);    // ... node I <args...>
  Run Ctl(std::vector<std::string> args);            // ... ctl <args...>
  Run Korvel(int i, std::vector<std::string> args);  // the tool inside node I
  nlohmann::json Status();                           // status --json; null on a failure
  std::vector<nlohmann::json> Log(int i);            // daemon log lines (bad lines skipped)
  std::vector<nlohmann::json> Hooks(int i);          // hook records
  std::optional<double> Metric(int i, std::string_view name);  // from node I's /metrics
  // Polls pred every ~100 ms until it holds or the deadline passes; then fails the test
  // naming `what`, prints the nodes' log tails and returns false.
  bool WaitFor(std::string_view what, std::chrono::milliseconds deadline,
               const std::function<bool()>& pred);
  int size() const { return size_; }
  const std::string& name() const { return name_; }

  // The node's file at path (inside its mounts), or the copy `stop` left; empty if none.
  std::string NodeFile(int i, const std::string& path);
  // The state directory of the cluster.
  std::string Dir() const;
  // Turns off the checked stop of the destructor (a test that stopped the cluster itself).
  void Stopped() { stopped_ = true; }

 private:
  Cluster(std::string name, int size, std::vector<std::pair<std::string, std::string>> env)
      : name_(std::move(name)), size_(size), env_(std::move(env)) {}
  void DumpTails();

  std::string name_;
  int size_;
  std::vector<std::pair<std::string, std::string>> env_;
  std::vector<int> holders_;  // node I's holder pid at [I - 1]
  bool stopped_ = false;
};

}  // namespace korvel::e2e

// Skips the running test, with the reason, on a machine that cannot run it.
#define KORVEL_E2E_SKIP_UNLESS_SUPPORTED() \
  if (auto why = ::korvel::e2e::Unsupported()) GTEST_SKIP() << *why
