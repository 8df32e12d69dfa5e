/*
 * Matches keys against one shared pattern to take out the node id, and logs with that pattern as
 * the logger's instance.
 */
#include "pkg/korvel/kvclient/boot/key_pattern.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include "pkg/korvel/kvclient/keygen.h"
#include "pkg/logging/component.h"

namespace korvel::boot {
namespace {

const RE2& KeyPattern() {
  // Built once on first use; the static lifetime keeps the logger's pointer valid.
  static const RE2 pattern(fmt::format("^{}/([[:alnum:]]+)$", kvclient::KeyGen::kBootPrefix));
  return pattern;
}

}  // namespace

std::optional<std::string> NodeIdFromKey(std::string_view key) {
  std::string id;
  if (!RE2::FullMatch(key, KeyPattern(), &id)) return std::nullopt;
  return id;
}

const logging::Entry& PackageLog() {
  static const logging::Entry log = logging::NewComponent("boot_timestamp", &KeyPattern());
  return log;
}

}  // namespace korvel::boot
