// The one-time actions after an upgrade from the previous generation of the system: while
// the flag file "/etc/korvel/korvel.conf.upgrade" exists, the node registers itself again
// with a node_join request carrying its legacy roles (the "ROLES=" line of the per-node
// configuration on the storage mount) and its enumerated resources. The caller runs
// HasPostUpgradeActions, then ExecutePostUpgradeActions, and only after its success
// ClearPostUpgradeActionsFlag. Records go through a package logger with the single field
// component = "upgrade_v1". Stateless; callable from any thread; ExecutePostUpgradeActions
// blocks for the mount wait and the scripts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/keyvalue/interface.h"
#include "pkg/korvel/annotations/annotations.h"
#include "pkg/scripting/interface.h"
#include "pkg/storage/mount.h"

namespace korvel::upgrade::v1 {

inline constexpr std::string_view kFlagPath = "/etc/korvel/korvel.conf.upgrade";

// What the actions reach outside the store; tests pass their own.
struct Environment {
  std::string FlagPath = std::string(kFlagPath);
  storage::MountTable Mounts;
  scripting::Interface* Runner = &scripting::Default();
  annotations::HostnameSource Hostname = annotations::OSHostname;
};

// True when the flag file exists; a failure to examine it is logged and reads as false.
bool HasPostUpgradeActions();
bool HasPostUpgradeActions(const Environment& env);

// Writes the node_join request into the own outbox; does not wait for the master and does
// not touch the flag. Stops at the first failing step with its error; nothing is written
// unless the final write succeeds.
base::Error ExecutePostUpgradeActions(const base::Context& ctx, keyvalue::Interface& client);
base::Error ExecutePostUpgradeActions(const base::Context& ctx, keyvalue::Interface& client,
                                      const Environment& env);

// Removes the flag file; a failure (also a missing file) is logged and returned.
base::Error ClearPostUpgradeActionsFlag();
base::Error ClearPostUpgradeActionsFlag(const Environment& env);

// The roles of the first line of "<mount>/.korvel/md.<node>/config" that begins with
// "ROLES=", split at commas as they are; empty (with a warning) when the file or the line
// is missing.
base::Result<std::vector<std::string>> getNodeRoles(std::string_view nodeId,
                                                    std::string_view mountPoint);

}  // namespace korvel::upgrade::v1
