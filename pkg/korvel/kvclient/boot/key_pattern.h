// What the boot timestamp reader, writer and watcher share: the pattern that takes a node
// id from a key, and the logger of the one-shot reader and writer (its instance is the pattern).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pkg/logging/logger.h"

namespace korvel::boot {

// The node id of "/ha/korvel/members/boot/<alphanumeric id>"; nothing for any other key.
std::optional<std::string> NodeIdFromKey(std::string_view key);

// Component "boot_timestamp".
const logging::Entry& PackageLog();

}  // namespace korvel::boot
