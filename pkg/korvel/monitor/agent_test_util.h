// Test support for the node agent: a temporary directory, a datagram socket standing in for
// the service manager's notification socket, and a script runner that runs real scripts from
// a temporary directory in place of the installation's.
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
#include "pkg/scripting/interface.h"
#include "pkg/scripting/runner.h"

namespace korvel::monitor {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "agent-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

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

// Writes an executable shell script.
inline void WriteScript(const std::string& path, const std::string& body) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  chmod(path.c_str(), 0755);
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace korvel::monitor
