// The node's mount of the storage cluster and the id of that mount's client.
// FindMountPoint scans the mount table for the source "belvarin://" + cluster name and
// waits for the mount to appear for up to 10 s (polling every 100 ms), without a way to
// cancel; the mount point comes back as the mount table writes it (escape sequences such as
// \040 are not decoded). GetClientId reads ".marlox.info/clientid" under a mount point.
// Stateless; callable from any thread. The overloads taking MountTable exist for tests,
// which pass their own table file and a FakeClock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/base/clock.h"
#include "pkg/base/error.h"
#include "pkg/base/time.h"

namespace korvel::storage {

inline constexpr std::string_view kMountsPath = "/proc/mounts";
inline constexpr std::string_view kMountSourcePrefix = "belvarin://";
inline constexpr base::Duration kMountWait = std::chrono::seconds(10);
inline constexpr base::Duration kMountPoll = std::chrono::milliseconds(100);

// Where the mount table lives and the clock that paces the wait.
struct MountTable {
  std::string Path = std::string(kMountsPath);
  base::Clock* Clock = &base::SystemClock();
};

// The mount point of the cluster's mount. Errors: "failed to read /proc/mounts: %v" at once
// when the table cannot be read; "mountpoint for %s is not found in /proc/mounts" when no
// line matched by the end of the wait.
base::Result<std::string> FindMountPoint(std::string_view clusterName);
base::Result<std::string> FindMountPoint(std::string_view clusterName, const MountTable& table);

// The client id in <mount point>/.marlox.info/clientid (white space around it allowed); the
// read error or the number's parse error.
base::Result<uint64_t> GetClientId(std::string_view mountPoint);

}  // namespace korvel::storage
