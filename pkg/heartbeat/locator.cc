/*
 * Builds one regular expression per locator and uses it to split heartbeat keys into node and
 * client ids. The variant for all nodes captures both ids from the key; the variant for one node
 * has its id in the pattern and captures only the client id.
 */
#include "pkg/heartbeat/locator.h"

#include <fmt/format.h>

namespace korvel::heartbeat {
namespace {

// Stops RE2 from logging a pattern that does not compile. FullMatch with such a pattern returns
// false, so Parse would then reject every key.
RE2::Options quiet() {
  RE2::Options o;
  o.set_log_errors(false);
  return o;
}

class nodeLocator : public Locator {
 public:
  // The pattern is built from prefix_, so prefix_ must stay declared before re_: members are
  // initialized in declaration order.
  explicit nodeLocator(std::string_view nodeId)
      : nodeId_(nodeId),
        prefix_(makeHeartbeatPrefix(nodeId)),
        re_(fmt::format("^{}/([[:alnum:]]+)/{}$", prefix_, kHeartbeatName), quiet()) {}

  std::optional<KeyIds> Parse(std::string_view key, const keyvalue::Bytes&) const override {
    std::string clientId;
    if (!RE2::FullMatch(key, re_, &clientId)) return std::nullopt;
    return KeyIds{nodeId_, std::move(clientId)};
  }
  std::string Prefix() const override { return prefix_; }

 private:
  const std::string nodeId_;
  const std::string prefix_;
  const RE2 re_;
};

}  // namespace

MountClientLocator::MountClientLocator(std::string_view prefix, std::string_view name)
    : prefix_(prefix),
      re_(fmt::format("^{}/([[:alnum:]]+)/([[:alnum:]]+)/{}$", prefix, name), quiet()) {}

std::optional<KeyIds> MountClientLocator::Parse(std::string_view key,
                                                const keyvalue::Bytes&) const {
  KeyIds ids;
  // The order of the outputs follows the capture groups: /ha/client/a1/17/heartbeat gives node a1
  // and client 17.
  if (!RE2::FullMatch(key, re_, &ids.NodeId, &ids.ClientId)) return std::nullopt;
  return ids;
}

std::shared_ptr<const Locator> NewMountClientLocator(std::string_view prefix,
                                                     std::string_view name) {
  return std::make_shared<MountClientLocator>(prefix, name);
}

std::shared_ptr<const Locator> DefaultLocator() {
  // Created on the first call and shared by later ones; initialization of a function-local static
  // is thread-safe.
  static const auto l = NewMountClientLocator(kHeartbeatPrefix, kHeartbeatName);
  return l;
}

std::string makeHeartbeatPrefix(std::string_view nodeId) {
  return fmt::format("{}/{}", kHeartbeatPrefix, nodeId);
}

std::shared_ptr<const Locator> newNodeLocator(std::string_view nodeId) {
  return std::make_shared<nodeLocator>(nodeId);
}

}  // namespace korvel::heartbeat
