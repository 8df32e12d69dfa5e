/*
 * Joins a fixed prefix and the node id with one slash and adds no trailing slash; the id is used
 * as given, without a check of its form.
 */
#include "pkg/korvel/kvclient/keygen.h"

#include <fmt/format.h>

namespace korvel::kvclient {

std::string KeyGen::InboxKey(std::string_view node_id) {
  return fmt::format("{}/{}", kInboxPrefix, node_id);
}

std::string KeyGen::OutboxKey(std::string_view node_id) {
  return fmt::format("{}/{}", kOutboxPrefix, node_id);
}

std::string KeyGen::BootKey(std::string_view node_id) {
  return fmt::format("{}/{}", kBootPrefix, node_id);
}

}  // namespace korvel::kvclient
