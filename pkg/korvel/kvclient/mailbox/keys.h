// The keys of single mailbox messages: a node's inbox or outbox directory (KeyGen), "/" and a
// message id. A message id is a fresh random version-4 UUID in its 36-character lower-case
// text form; writes carry no create-only guard, the random id keeps messages apart.
// Internal to the mailbox package. Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvel::mailbox {

std::string newMessageId();

std::string makeInboxKey(std::string_view node_id, std::string_view msg_id);
std::string makeOutboxKey(std::string_view node_id, std::string_view msg_id);
std::string makeUniqueInboxKey(std::string_view node_id);
std::string makeUniqueOutboxKey(std::string_view node_id);

// The node id and message id of a message key under root ("<root>/<node>/<msgid>"); absent
// for a key of any other depth or with an empty component.
struct messageKey {
  std::string node_id;
  std::string msg_id;
};
std::optional<messageKey> parseMessageKey(std::string_view root, std::string_view key);

}  // namespace korvel::mailbox
