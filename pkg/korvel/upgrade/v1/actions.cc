/*
 * Re-registers a node after an upgrade, as long as a flag file asks for it. The main action finds
 * the storage mount, reads the legacy roles from it, enumerates the resources, loads the cluster
 * state and puts one join message into the outbox. Each step returns its error at once, and the
 * write comes last, so an early failure leaves the outbox untouched. The flag is examined and
 * removed by separate functions, which lets the caller keep it for another attempt when the action
 * fails.
 */
#include "pkg/korvel/upgrade/v1/actions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "pkg/base/os_error.h"
#include "pkg/base/text.h"
#include "pkg/korvel/commandline/join/enumerate.h"
#include "pkg/korvel/kvclient/cluster/state.h"
#include "pkg/korvel/kvclient/conversion/conversion.h"
#include "pkg/korvel/kvclient/mailbox/mailbox.h"
#include "pkg/korvel/node-roles/node_roles.h"
#include "pkg/logging/logger.h"

namespace korvel::upgrade::v1 {
namespace {

const logging::Entry& log() {
  // Built on first use, which avoids depending on the initialization order of other globals; C++
  // makes this initialization thread-safe.
  static const logging::Entry e = logging::Entry().WithField("component", "upgrade_v1");
  return e;
}

base::Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Saved before the message is built, because the string work may change errno.
    const int code = errno;
    return base::Unexpected(base::NewOSError("open " + path, code));
  }
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // An interrupted read has delivered nothing, so it is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int code = errno;
      // The error is complete before close runs, since close may overwrite errno.
      auto err = base::NewOSError("read " + path, code);
      ::close(fd);
      return base::Unexpected(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Separates a missing file from other failures: getNodeRoles turns only ENOENT into an empty role
// list.
bool notExist(const base::Error& err) {
  const auto* os = base::As<base::OSError>(err);
  return os != nullptr && os->Code() == ENOENT;
}

std::string joinRoles(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

bool HasPostUpgradeActions() { return HasPostUpgradeActions(Environment{}); }

bool HasPostUpgradeActions(const Environment& env) {
  struct stat st;
  if (::stat(env.FlagPath.c_str(), &st) == 0) return true;
  const int code = errno;
  if (code == ENOENT) return false;
  log()
      .WithFields(
          {{"error", base::NewOSError("stat " + env.FlagPath, code)}, {"path", env.FlagPath}})
      .Error("failed to stat file");
  // The flag stays in place, so a later call can still find it.
  return false;
}

base::Error ClearPostUpgradeActionsFlag() { return ClearPostUpgradeActionsFlag(Environment{}); }

base::Error ClearPostUpgradeActionsFlag(const Environment& env) {
  if (::remove(env.FlagPath.c_str()) == 0) return nullptr;
  const int code = errno;
  auto err = base::NewOSError("remove " + env.FlagPath, code);
  log().WithFields({{"error", err}, {"path", env.FlagPath}}).Error("failed to remove file");
  return err;
}

base::Result<std::vector<std::string>> getNodeRoles(std::string_view nodeId,
                                                    std::string_view mountPoint) {
  // Node "n1" on mount "/mnt/a" gives "/mnt/a/.korvel/md.n1/config".
  const std::string path = fmt::format("{}/.korvel/md.{}/config", mountPoint, nodeId);
  auto text = readFile(path);
  if (!text) {
    if (notExist(text.error())) {
      log().Warnf("legacy node config {} is not found, assuming empty roles set", path);
      return std::vector<std::string>{};
    }
    // Other read failures, such as denied permission, must not pass as "no roles", or the node
    // would join without the roles it had.
    return base::Unexpected(base::Errorf("failed to read {}: {}", path, text.error()));
  }
  for (const auto& line : base::Split(*text, "\n")) {
    // The 6 is the length of "ROLES=". "ROLES=a,b" yields "a" and "b"; an indented line doesn't
    // match, and later matching lines are ignored.
    if (base::HasPrefix(line, "ROLES=")) return base::Split(line.substr(6), ",");
  }
  log().Warnf("roles configuration is not found in node config {}, assuming empty roles set", path);
  return std::vector<std::string>{};
}

base::Error ExecutePostUpgradeActions(const base::Context& ctx, keyvalue::Interface& client) {
  return ExecutePostUpgradeActions(ctx, client, Environment{});
}

base::Error ExecutePostUpgradeActions(const base::Context& ctx, keyvalue::Interface& client,
                                      const Environment& env) {
  auto mount = storage::FindMountPoint(client.Config().ClusterId(), env.Mounts);
  if (!mount) return mount.error();
  auto roles = getNodeRoles(client.GetNodeId(), *mount);
  if (!roles) return roles.error();
  // The split roles are joined with commas again because NodeRoles parses a single string; only
  // the canonical form goes into the message.
  const node_roles::NodeRoles canonical =
      node_roles::NodeRoles(joinRoles(*roles, ",")).Canonicalize();
  auto resources = join::EnumerateResources(ctx, *env.Runner);
  if (!resources) return resources.error();
  // The state is loaded just for its capabilities, which the join message carries.
  auto state = cluster::LoadState(ctx, client);
  if (!state) return state.error();
  proto::Annotations ann = annotations::Make(env.Hostname);
  // Set after Make, so the legacy roles replace a value already stored under this key.
  ann[std::string(proto::kAnnotationNodeRoles)] = canonical;
  auto msg =
      conversion::NewNodeJoinMessage(state->Capabilities, *resources, ann, client.GetNodeAddress());
  auto put = mailbox::PutOutbox(ctx, client, msg);
  // The value of a successful write is dropped; an empty error means success.
  return put ? base::Error() : put.error();
}

}  // namespace korvel::upgrade::v1
