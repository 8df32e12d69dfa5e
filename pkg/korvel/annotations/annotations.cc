/*
 * Builds a node's own annotations, finds which have gone stale and applies guarded changes.
 * UpdateRuntime turns the result of getRuntimeDiff into either a full set or a guard with only the
 * changed values; Patch checks such a guard against the target before it writes. Lookup reads an
 * absent map or key as empty text, so absent and empty count alike.
 */
#include "pkg/korvel/annotations/annotations.h"

#include <unistd.h>

#include <algorithm>
#include <climits>

#include "pkg/korvel/node-roles/node_roles.h"
#include "pkg/korvel/proto/version.h"

namespace korvel::annotations {
namespace {

// The view points into the map and is valid only while that entry stays unchanged; a caller that
// keeps the value must copy it.
std::string_view Lookup(const proto::Annotations* m, std::string_view key) {
  if (m == nullptr) return {};
  auto it = m->find(key);
  return it == m->end() ? std::string_view() : std::string_view(it->second);
}

// Compares parsed lists, not their text, so a different order of the same capabilities needs no
// update.
bool CapabilitiesCurrent(std::string_view announced) {
  const proto::Capabilities list = proto::NewCapabilitiesFromString(announced);
  const proto::Capabilities& supported = proto::SupportedCapabilities();
  if (list.size() != supported.size()) return false;
  return std::all_of(list.begin(), list.end(),
                     [&](const proto::Capability& c) { return supported.Contain(c); });
}

}  // namespace

std::optional<std::string> OSHostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  // A truncated name may come back unterminated; the last byte is held back and stays zero, so the
  // string ends inside the buffer.
  if (gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  return std::string(buf);
}

proto::Annotations Make(const HostnameSource& hostname) {
  proto::Annotations a;
  a.SetCapabilities(proto::SupportedCapabilities());
  a.insert_or_assign(std::string(proto::kAnnotationPackageVersion),
                     std::string(proto::PackageVersion));
  if (auto h = hostname()) a.insert_or_assign(std::string(proto::kAnnotationNodeHostname), *h);
  return a;
}

proto::Annotations getRuntimeDiff(const proto::Annotations* current,
                                  const HostnameSource& hostname) {
  proto::Annotations diff;
  if (!CapabilitiesCurrent(Lookup(current, proto::kAnnotationNodeCapabilities))) {
    diff.SetCapabilities(proto::SupportedCapabilities());
  }
  if (Lookup(current, proto::kAnnotationPackageVersion) != proto::PackageVersion) {
    diff.insert_or_assign(std::string(proto::kAnnotationPackageVersion),
                          std::string(proto::PackageVersion));
  }
  // Without a host name the stored one is left as it is, not cleared.
  if (auto h = hostname(); h && *h != Lookup(current, proto::kAnnotationNodeHostname)) {
    diff.insert_or_assign(std::string(proto::kAnnotationNodeHostname), *h);
  }
  return diff;
}

bool UpdateRuntime(proto::NodeSetAnnotations& payload, const proto::Annotations* current,
                   const proto::Capabilities& cluster_caps, const HostnameSource& hostname) {
  proto::Annotations diff = getRuntimeDiff(current, hostname);
  if (diff.empty()) return false;
  if (!cluster_caps.Contain(proto::kCapObNsag)) {
    payload.Annotations = current ? current->Clone() : proto::Annotations();
    for (auto& [k, v] : diff) payload.Annotations.insert_or_assign(k, std::move(v));
    return true;
  }
  payload.Guard = proto::Annotations();
  for (auto& [k, v] : diff) {
    // The guard records what the diff was based on: with no stored host name and h2 as the new
    // one, the guard holds "" and the change h2.
    payload.Guard.insert_or_assign(k, std::string(Lookup(current, k)));
    payload.Annotations.insert_or_assign(k, std::move(v));
  }
  return true;
}

bool Patch(proto::Annotations& target, const proto::Annotations& guard,
           const proto::Annotations& patch) {
  for (const auto& [k, v] : guard) {
    // Every guard entry is checked before the first write, so a mismatch leaves target untouched.
    // The qualified name keeps argument-dependent lookup from bringing in std::equal.
    if (!annotations::equal(k, v, Lookup(&target, k))) return false;
  }
  for (const auto& [k, v] : patch) target.insert_or_assign(k, v);
  return true;
}

bool equal(std::string_view key, std::string_view a, std::string_view b) {
  if (key == proto::kAnnotationNodeRoles) {
    return node_roles::NodeRoles(std::string(a)).Equal(node_roles::NodeRoles(std::string(b)));
  }
  if (key == proto::kAnnotationNodeCapabilities) {
    return proto::NewCapabilitiesFromString(a).Equal(proto::NewCapabilitiesFromString(b));
  }
  return a == b;
}

}  // namespace korvel::annotations
