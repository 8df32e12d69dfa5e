#include "tests/e2e/harness.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace korvel::e2e {
namespace {

const std::string kScript = std::string(KORVEL_SOURCE_DIR) + "/scripts/cluster";

std::string StateRoot() {
  const char* d = std::getenv("KORVEL_CLUSTER_DIR");
  return d && *d ? d : "/run/korvel-cluster";
}

std::string TempFile() {
  char name[] = "/tmp/korvel-e2e-XXXXXX";
  int fd = ::mkstemp(name);
  if (fd >= 0) ::close(fd);
  return name;
}

// Runs argv with its output in two files (no pipe to fill up), env added.
Run Exec(const std::vector<std::string>& argv,
         const std::vector<std::pair<std::string, std::string>>& env) {
  Run r;
  const std::string out = TempFile(), err = TempFile();
  pid_t pid = ::fork();
  if (pid == 0) {
    int o = ::open(out.c_str(), O_WRONLY | O_TRUNC), e = ::open(err.c_str(), O_WRONLY | O_TRUNC);
    int in = ::open("/dev/null", O_RDONLY);
    if (o < 0 || e < 0 || in < 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int st = 0;
  if (pid > 0) {
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    r.code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  r.out = ReadAll(out);
  r.err = ReadAll(err);
  ::unlink(out.c_str());
  ::unlink(err.c_str());
  return r;
}

std::string Tail(const std::string& text, int lines) {
  size_t pos = text.size();
  for (int n = 0; n <= lines && pos > 0; ++n) {
    pos = text.rfind('\n', pos - 1);
    if (pos == std::string::npos) return text;
  }
  return text.substr(pos + 1);
}

std::string DefaultName() {
  const auto* t = ::testing::UnitTest::GetInstance()->current_test_info();
  return ClusterName(t ? t->name() : "cluster");
}

bool OnPath(const std::string& tool) {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    if (::access((std::string(dir) + "/" + tool).c_str(), X_OK) == 0) return true;
  }
  return false;
}

}  // namespace

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string NodeId(int i) { return fmt::format("{:016x}", i); }

double Now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::vector<nlohmann::json> JsonLines(const std::string& text) {
  std::vector<nlohmann::json> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded() && j.is_object()) out.push_back(std::move(j));
  }
  return out;
}

std::string ClusterName(std::string_view base) {
  std::string n(base.substr(0, 21));
  for (auto& c : n) {
    c = std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(c)) : '-';
  }
  const auto tag = std::hash<std::string_view>{}(KORVEL_SOURCE_DIR)&0xffff;
  return fmt::format("e2e-{}-{:04x}", n, tag);
}

std::optional<std::string> Unsupported() {
  if (::geteuid() != 0) return "end-to-end tests need root";
  pid_t pid = ::fork();
  if (pid == 0) {
    // The nodes need their own mounts too: a tmpfs in a private copy of the mount table.
    bool ok = ::unshare(CLONE_NEWNET | CLONE_NEWNS | CLONE_NEWUTS) == 0 &&
              ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
              ::mount("korvel-e2e", "/tmp", "tmpfs", 0, nullptr) == 0;
    ::_exit(ok ? 0 : 1);
  }
  int st = 0;
  if (pid < 0 || ::waitpid(pid, &st, 0) < 0 || !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    return "end-to-end tests need network and mount namespaces";
  }
  for (const char* tool : {"ip", "nsenter", "unshare", "socat", "jq", "curl", "flock"}) {
    if (!OnPath(tool)) return std::string("end-to-end tests need ") + tool + " (scripts/setup)";
  }
  return std::nullopt;
}

Run RunScript(const std::vector<std::string>& args,
              const std::vector<std::pair<std::string, std::string>>& env) {
  std::vector<std::string> argv{kScript};
  argv.insert(argv.end(), args.begin(), args.end());
  auto e = env;
  e.emplace_back("KORVEL_CLUSTER_BUILD", KORVEL_BUILD_DIR);
  return Exec(argv, e);
}

std::unique_ptr<Cluster> Cluster::Start(ClusterOptions o) {
  std::string name = o.name.empty() ? DefaultName() : o.name;
  std::unique_ptr<Cluster> c(new Cluster(name, o.nodes, o.env));
  std::vector<std::string> args{"start", "-n", std::to_string(o.nodes)};
  if (o.grace_s) {
    args.push_back("--grace");
    args.push_back(std::to_string(*o.grace_s));
  }
  Run r = c->Script(args);
  if (r.code != 0) {
    ADD_FAILURE() << "scripts/cluster start failed (" << r.code << "):\n" << r.out << r.err;
    c->stopped_ = true;  // a failing start stops what it made
    return nullptr;
  }
  auto st = c->Status();
  if (!st.is_object() || !st.contains("nodes")) {
    ADD_FAILURE() << "no status after start";
    return nullptr;
  }
  for (const auto& n : st["nodes"]) c->holders_.push_back(n.value("holder", 0));
  return c;
}

Cluster::~Cluster() {
  if (stopped_) return;
  Run r = Script({"stop"});
  EXPECT_EQ(r.code, 0) << "scripts/cluster stop:\n" << r.out << r.err;
}

Run Cluster::Script(std::vector<std::string> args) {
  args.insert(args.begin(), {"--name", name_});
  return RunScript(args, env_);
}

Run Cluster::Node(int i, std::vector<std::string> args) {
  args.insert(args.begin(), {"node", std::to_string(i)});
  return Script(std::move(args));
}

Run Cluster::Ctl(std::vector<std::string> args) {
  args.insert(args.begin(), "ctl");
  return Script(std::move(args));
}

Run Cluster::Korvel(int i, std::vector<std::string> args) {
  args.insert(args.begin(), "korvel");
  return Node(i, std::move(args));
}

nlohmann::json Cluster::Status() {
  Run r = Script({"status", "--json"});
  if (r.code != 0) return nullptr;
  auto j = nlohmann::json::parse(r.out, nullptr, false);
  return j.is_discarded() ? nlohmann::json(nullptr) : j;
}

std::string Cluster::Dir() const { return StateRoot() + "/" + name_; }

std::string Cluster::NodeFile(int i, const std::string& path) {
  if (i >= 1 && i <= static_cast<int>(holders_.size()) && holders_[i - 1] > 0 &&
      ::kill(holders_[i - 1], 0) == 0) {
    return ReadAll("/proc/" + std::to_string(holders_[i - 1]) + "/root" + path);
  }
  // Stopped: `stop` copied the log folder out.
  const std::string prefix = "/var/log/korvel/";
  if (!path.starts_with(prefix)) return "";
  return ReadAll(Dir() + "/logs/node" + std::to_string(i) + "/" + path.substr(prefix.size()));
}

std::vector<nlohmann::json> Cluster::Log(int i) {
  return JsonLines(NodeFile(i, "/var/log/korvel/korvel-monitor.log"));
}

std::vector<nlohmann::json> Cluster::Hooks(int i) {
  return JsonLines(NodeFile(i, "/var/log/korvel/hooks.jsonl"));
}

std::optional<double> Cluster::Metric(int i, std::string_view name) {
  Run r = Node(i, {"exec", "curl", "-s", "-m", "2", "http://127.0.0.1:9601/metrics"});
  if (r.code != 0) return std::nullopt;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    size_t sp = line.rfind(' ');
    if (sp == std::string::npos || line.substr(0, sp) != name) continue;
    try {
      return std::stod(line.substr(sp + 1));
    } catch (...) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

bool Cluster::WaitFor(std::string_view what, std::chrono::milliseconds deadline,
                      const std::function<bool()>& pred) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ADD_FAILURE() << "timed out after " << deadline.count() << " ms waiting for " << what;
  DumpTails();
  return false;
}

void Cluster::DumpTails() {
  for (int i = 1; i <= size_; ++i) {
    std::cerr << "--- node " << i << " korvel-monitor.log (tail)\n"
              << Tail(NodeFile(i, "/var/log/korvel/korvel-monitor.log"), 25) << "--- node " << i
              << " hooks.jsonl (tail)\n"
              << Tail(NodeFile(i, "/var/log/korvel/hooks.jsonl"), 5);
  }
  std::cerr << "--- status\n" << Status().dump() << "\n";
}

}  // namespace korvel::e2e
