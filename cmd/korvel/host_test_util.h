// Test support: runs a program (the tool's test host, the shipped binary, a shell) as a child
// process with its streams in files, and a fixture with the host's local configuration,
// system-log socket and store files in a temporary directory.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace korvel::tool::testing {

namespace fs = std::filesystem;

inline std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Result {
  int code = -1;
  std::string out;
  std::string err;
  std::string ErrHead() const { return err.substr(0, err.find('\n')); }
  bool Usage() const { return err.find("Usage:") != std::string::npos; }
};

// Runs binary with args and the given environment additions (a value of nullptr removes the
// variable), its streams into files of dir; fails the test when it runs longer than a minute.
// during, when given, runs once the child has started, before the wait for its end.
inline Result RunBinary(const std::string& binary, const std::vector<std::string>& args,
                        const std::map<std::string, const char*>& env, const fs::path& dir,
                        const std::function<void(pid_t)>& during = {}) {
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    std::string name = kv.substr(0, kv.find('='));
    if (env.count(name) || name.rfind("KORVEL_", 0) == 0) continue;
    envs.push_back(kv);
  }
  for (const auto& [k, v] : env) {
    if (v) envs.push_back(k + "=" + v);
  }
  std::vector<char*> envp, argv;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string prog = binary;
  argv.push_back(prog.data());
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);

  fs::path out = dir / "stdout", err = dir / "stderr";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid;
  Result r;
  int rc = posix_spawn(&pid, binary.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  EXPECT_EQ(rc, 0) << binary;
  if (rc != 0) return r;
  if (during) during(pid);
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  pollfd p{pidfd, POLLIN, 0};
  if (::poll(&p, 1, 60000) != 1) {
    ADD_FAILURE() << "tool did not end within a minute";
    ::kill(pid, SIGKILL);
  }
  ::close(pidfd);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = ReadFile(out);
  r.err = ReadFile(err);
  return r;
}

// Blocks until the file exists, woken by inotify on its directory; fails after a minute.
inline void WaitForFile(const fs::path& file) {
  int in = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(in, 0);
  ASSERT_GE(::inotify_add_watch(in, file.parent_path().c_str(), IN_CREATE | IN_MOVED_TO), 0);
  while (!fs::exists(file)) {
    pollfd p{in, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 60000), 1) << "no " << file;
    char buf[4096];
    (void)!::read(in, buf, sizeof buf);
  }
  ::close(in);
}

class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/korvel-tool-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    config_ = Config().string();
    syslog_ = Syslog().string();
  }
  void TearDown() override {
    if (sock_ >= 0) ::close(sock_);
    fs::remove_all(dir_);
  }
  fs::path Config() const { return dir_ / "korvel.json"; }
  fs::path Syslog() const { return dir_ / "log.sock"; }
  void WriteConfig(const std::string& text) { std::ofstream(Config()) << text; }

  // A datagram socket standing in for the system log.
  void ListenSyslog() {
    sock_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(sock_, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, Syslog().c_str());
    ASSERT_EQ(::bind(sock_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  // The frames received so far (the tool has ended, so all it sent is queued).
  std::vector<std::string> Frames() {
    std::vector<std::string> out;
    char buf[65536];
    for (ssize_t n; (n = ::recv(sock_, buf, sizeof buf, 0)) > 0;) out.emplace_back(buf, n);
    return out;
  }

  Result Tool(const std::vector<std::string>& args, std::map<std::string, const char*> env = {},
              const std::function<void(pid_t)>& during = {}) {
    env["KORVEL_TEST_CONFIG"] = config_.c_str();
    if (!store_.empty()) {
      env["KORVEL_TEST_STORE"] = store_.c_str();
      env["KORVEL_TEST_STORE_OUT"] = storeOut_.c_str();
    }
    if (!env.count("KORVEL_TEST_SYSLOG")) env["KORVEL_TEST_SYSLOG"] = syslog_.c_str();
    return RunBinary(KORVEL_TEST_HOST, args, env, dir_, during);
  }

  // Every later run starts from this store content.
  void SeedStore(const nlohmann::json& fixture) {
    store_ = (dir_ / "store.json").string();
    storeOut_ = (dir_ / "store-out.json").string();
    std::ofstream(store_) << fixture.dump();
  }
  // The store as the last run left it.
  nlohmann::json StoreAfter() const { return nlohmann::json::parse(ReadFile(storeOut_)); }

  fs::path dir_;
  std::string config_, syslog_, store_, storeOut_;
  int sock_ = -1;
};

}  // namespace korvel::tool::testing
