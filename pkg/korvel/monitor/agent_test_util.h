// Test support for the node agent, beside the package's test_util.h: a datagram socket
// standing in for the service manager's notification socket, and a script runner that runs
// real scripts from a temporary directory in place of both scripts directories.
#pragma once

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "pkg/korvel/monitor/agent_paths.h"
#include "pkg/korvel/monitor/test_util.h"
#include "pkg/scripting/interface.h"
#include "pkg/scripting/runner.h"

namespace korvel::monitor {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;
using testing::WriteScript;

// A bound datagram socket; Receive waits for one datagram.
class NotifySocket {
 public:
  explicit NotifySocket(std::string path) : path_(std::move(path)) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path_.c_str(), sizeof(a.sun_path) - 1);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) std::abort();
  }
  ~NotifySocket() { close(fd_); }
  const std::string& path() const { return path_; }
  std::string Receive() {
    char buf[256];
    ssize_t n = recv(fd_, buf, sizeof(buf), 0);
    return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
  }
  // A datagram that is already queued, if any.
  std::optional<std::string> TryReceive() {
    char buf[256];
    ssize_t n = recv(fd_, buf, sizeof(buf), MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// Runs the real script runner with the scripts directory moved into `dir`: the default
// directory becomes dir, the cluster-wide one dir + "/cluster-wide".
class DirScripts : public scripting::Interface {
 public:
  explicit DirScripts(std::string dir) : dir_(std::move(dir)) {}
  base::Error RunAll(const base::Context& ctx, std::string_view name,
                     const std::vector<scripting::Op>& ops) override {
    scripting::ScriptOps applied;
    applied.Apply(ops);
    std::vector<scripting::Op> moved = ops;
    if (applied.ScriptsDir.empty() || applied.ScriptsDir == scripting::kDefaultScriptsDir) {
      moved.push_back(scripting::WithScriptsDir(dir_));
    } else if (applied.ScriptsDir == kClusterWideScriptsDir) {
      moved.push_back(scripting::WithScriptsDir(dir_ + "/cluster-wide"));
    }
    return scripting::RunAllScripts(ctx, name, moved);
  }

 private:
  const std::string dir_;
};

}  // namespace korvel::monitor
