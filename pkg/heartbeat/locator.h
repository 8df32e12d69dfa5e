// The layout of heartbeat keys: /ha/client/<node id>/<client id>/heartbeat. A Locator
// names the prefix to watch and takes a key apart; node and client ids are one or more
// ASCII letters and digits, so a key with any other character there, or with another last
// component, does not match. Locators are immutable once made; callable from any thread.
#pragma once

#include <re2/re2.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/keyvalue/key_value.h"

namespace korvel::heartbeat {

inline constexpr std::string_view kHeartbeatPrefix = "/ha/client";
inline constexpr std::string_view kHeartbeatName = "heartbeat";

struct KeyIds {
  std::string NodeId;
  std::string ClientId;
};

class Locator {
 public:
  virtual ~Locator() = default;
  // The node and client ids of a heartbeat key; nullopt when the key does not match. The
  // value is not looked at.
  virtual std::optional<KeyIds> Parse(std::string_view key, const keyvalue::Bytes& value) const = 0;
  virtual std::string Prefix() const = 0;
};

// Keys of every node: "^<prefix>/([[:alnum:]]+)/([[:alnum:]]+)/<name>$", the prefix and
// the name inserted as they are.
class MountClientLocator : public Locator {
 public:
  MountClientLocator(std::string_view prefix, std::string_view name);
  std::optional<KeyIds> Parse(std::string_view key, const keyvalue::Bytes& value) const override;
  std::string Prefix() const override { return prefix_; }

 private:
  const std::string prefix_;
  const RE2 re_;
};

std::shared_ptr<const Locator> NewMountClientLocator(std::string_view prefix,
                                                     std::string_view name);
// The keys of all nodes under "/ha/client".
std::shared_ptr<const Locator> DefaultLocator();

// "/ha/client/<node id>": the prefix of one node's heartbeat keys.
std::string makeHeartbeatPrefix(std::string_view nodeId);
// The keys of one node: the prefix of makeHeartbeatPrefix, then the client id and
// "heartbeat"; Parse gives the locator's own node id.
std::shared_ptr<const Locator> newNodeLocator(std::string_view nodeId);

}  // namespace korvel::heartbeat
