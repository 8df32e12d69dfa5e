/*
 * Turns resources and candidate nodes into the two text files that a schedule script reads. Each
 * list is formatted in memory and written to a new file with a random number in its name. The
 * resource list is written first, and a failure with the node list removes it again, so a caller
 * gets both paths or neither. The returned pair has the node list first, the order that the
 * cleanup function takes.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <random>

#include "pkg/base/os_error.h"
#include "pkg/korvel/monitor/scheduler/scheduler.h"
#include "pkg/logging/logger.h"

namespace korvel::scheduler {
namespace {

constexpr std::string_view kResourceListPrefix = "res_list.";
constexpr std::string_view kNodeListPrefix = "node_list.";
// Retries after the first name is taken: attempt starts at 0, so at most 10001 names are tried.
constexpr int kCreateAttempts = 10000;

bool HasSpace(std::string_view s) { return s.find_first_of(" \t\n\v\f\r") != s.npos; }
bool HasLineBreak(std::string_view s) { return s.find_first_of("\n\r") != s.npos; }

std::string JoinPath(const std::string& dir, std::string_view name) {
  if (!dir.empty() && dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

std::string formatResourceList(const Resources& resources) {
  std::string out;
  for (const auto& [name, r] : resources) {
    if (Listable(name, r)) out += fmt::format("{}\n{}\n{}\n", name, r.Priority, r.Path);
  }
  return out;
}

std::string formatNodeList(const Nodes& nodes) {
  std::string out;
  for (const auto& [id, n] : nodes) {
    if (n.Annotations.AreRolesDisabled()) continue;
    auto roles = n.Annotations.find(proto::kAnnotationNodeRoles);
    std::string_view r = roles == n.Annotations.end() ? "" : std::string_view(roles->second);
    if (HasSpace(id) || HasSpace(n.Address) || HasLineBreak(r)) {
      logging::Entry()
          .WithFields({{"component", "scheduler"}, {"node_id", id}, {"node_address", n.Address}})
          .Warn("candidate node does not fit into the node list, leaving it out");
      continue;
    }
    out += fmt::format("{} {} {}\n", n.Address, id, r);
  }
  return out;
}

// Creates a new file "<dir>/<prefix><random number>" (mode 0600), writes text and closes
// it; its path. Nothing is left behind on a failure.
base::Result<std::string> writeNewFile(const std::string& dir, std::string_view prefix,
                                       std::string_view text) {
  thread_local std::mt19937 gen{std::random_device{}()};
  std::string path;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    path = JoinPath(dir, fmt::format("{}{}", prefix, static_cast<uint32_t>(gen())));
    // O_EXCL makes the open fail on an existing name instead of writing into that file; O_CLOEXEC
    // keeps the descriptor out of programs executed meanwhile.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // A taken name is the one error worth another number; others, such as a missing directory, end
    // the loop at once.
    if (fd < 0 && (errno != EEXIST || attempt == kCreateAttempts)) {
      return base::Unexpected(base::NewOSError("open " + JoinPath(dir, prefix) + "*", errno));
    }
  }
  // The error argument is built before this runs, so close and unlink cannot overwrite the errno
  // it reports.
  auto fail = [&](base::Error err) {
    if (fd >= 0) ::close(fd);
    ::unlink(path.c_str());
    return base::Unexpected(err);
  };
  // A write may take fewer bytes than asked; the rest goes out in the next round.
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(base::NewOSError("write " + path, errno));
    text.remove_prefix(static_cast<size_t>(n));
  }
  int rc = ::close(fd);
  // Cleared even when close failed, so that fail does not close a number that another thread may
  // have received since.
  fd = -1;
  if (rc != 0) return fail(base::NewOSError("close " + path, errno));
  return path;
}

}  // namespace

std::string TempDir() {
  const char* d = std::getenv("TMPDIR");
  return d != nullptr && *d != '\0' ? std::string(d) : std::string("/tmp");
}

bool Listable(std::string_view name, const globalstate::Resource& r) {
  return !HasLineBreak(name) && !HasLineBreak(r.Path);
}

base::Result<std::pair<std::string, std::string>> prepareScheduleScriptInput(
    const Resources& resources, const Nodes& nodes, const std::string& dir) {
  auto resourceList = writeNewFile(dir, kResourceListPrefix, formatResourceList(resources));
  if (!resourceList) return base::Unexpected(resourceList.error());
  auto nodeList = writeNewFile(dir, kNodeListPrefix, formatNodeList(nodes));
  if (!nodeList) {
    ::unlink(resourceList->c_str());
    return base::Unexpected(nodeList.error());
  }
  return std::pair{*nodeList, *resourceList};
}

void cleanupScheduleScriptInput(const std::string& nodeList, const std::string& resourceList) {
  ::unlink(nodeList.c_str());
  ::unlink(resourceList.c_str());
}

}  // namespace korvel::scheduler
