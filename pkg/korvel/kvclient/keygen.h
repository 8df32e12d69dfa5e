// The key layout of the per-node directories under /ha/korvel/members: each node's inbox,
// outbox and boot timestamp. A node id is 16 hexadecimal digits, so a directory key without a
// trailing "/" selects exactly one node. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace korvel::kvclient {

struct KeyGen {
  static constexpr std::string_view kInboxPrefix = "/ha/korvel/members/inbox";
  static constexpr std::string_view kOutboxPrefix = "/ha/korvel/members/outbox";
  static constexpr std::string_view kBootPrefix = "/ha/korvel/members/boot";

  // The node's inbox directory; its messages lie under it, "/" and a message id.
  static std::string InboxKey(std::string_view node_id);
  // The node's outbox directory.
  static std::string OutboxKey(std::string_view node_id);
  // The key of the node's boot timestamp.
  static std::string BootKey(std::string_view node_id);
};

}  // namespace korvel::kvclient
