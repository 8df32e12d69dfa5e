/*
 * Builds and takes apart the keys of single messages. The unique variants draw a new id and pass
 * it to the plain ones, which append it to the node's directory from KeyGen. parseMessageKey goes
 * the other way and accepts only a key with exactly a node and a message id below the root.
 */
#include "pkg/korvel/kvclient/mailbox/keys.h"

#include <fmt/format.h>
#include <uuid/uuid.h>

#include "pkg/korvel/kvclient/keygen.h"

namespace korvel::mailbox {

std::string newMessageId() {
  uuid_t u;
  uuid_generate_random(u);
  // 36 characters of text and the terminating null, which the returned string leaves out.
  char text[37];
  uuid_unparse_lower(u, text);
  return std::string(text, 36);
}

std::string makeInboxKey(std::string_view node_id, std::string_view msg_id) {
  return fmt::format("{}/{}", kvclient::KeyGen::InboxKey(node_id), msg_id);
}

std::string makeOutboxKey(std::string_view node_id, std::string_view msg_id) {
  return fmt::format("{}/{}", kvclient::KeyGen::OutboxKey(node_id), msg_id);
}

std::string makeUniqueInboxKey(std::string_view node_id) {
  return makeInboxKey(node_id, newMessageId());
}

std::string makeUniqueOutboxKey(std::string_view node_id) {
  return makeOutboxKey(node_id, newMessageId());
}

std::optional<messageKey> parseMessageKey(std::string_view root, std::string_view key) {
  // The length test comes first, which keeps key[root.size()] in range. The slash test refuses a
  // sibling tree such as root + "x/n1/m1", which passes the prefix test.
  if (key.size() <= root.size() + 1 || !key.starts_with(root) || key[root.size()] != '/') {
    return std::nullopt;
  }
  std::string_view rest = key.substr(root.size() + 1);
  size_t slash = rest.find('/');
  // For "n1/m1" the slash is at 2 and the size is 5, so both parts have text. "/m1" (slash at 0)
  // and "n1/" (2 + 1 equals the size 3) are refused.
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == rest.size()) {
    return std::nullopt;
  }
  std::string_view id = rest.substr(slash + 1);
  if (id.find('/') != std::string_view::npos) return std::nullopt;
  return messageKey{std::string(rest.substr(0, slash)), std::string(id)};
}

}  // namespace korvel::mailbox
