// Node annotations: the labels of a node, kept in the cluster state and sent in node_join and
// node_set_annotations. Keys are iterated (and encoded) in ascending byte order.
// Plain values; thread-compatible.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "pkg/korvel/proto/capabilities.h"

namespace korvel::proto {

inline constexpr std::string_view kAnnotationNodeCapabilities = "node-capabilities";
inline constexpr std::string_view kAnnotationPackageVersion = "package-version";
inline constexpr std::string_view kAnnotationNodeHostname = "node-hostname";
inline constexpr std::string_view kAnnotationNodeDisableRoles = "node-disable-roles";
inline constexpr std::string_view kAnnotationNodeRoles = "node-roles";

class Annotations : public std::map<std::string, std::string, std::less<>> {
 public:
  using std::map<std::string, std::string, std::less<>>::map;

  bool IsEmpty() const { return empty(); }
  Annotations Clone() const { return *this; }
  // The list announced under "node-capabilities"; empty when the key is missing.
  Capabilities GetCapabilities() const;
  void SetCapabilities(const Capabilities& caps);
  void EnableRoles();
  void DisableRoles();
  // False when "node-disable-roles" is missing, empty or "no"; true for any other value.
  bool AreRolesDisabled() const;
  // The value of "node-hostname"; empty when missing.
  std::string GetHostname() const;

 private:
  std::string_view Get(std::string_view key) const;
};

}  // namespace korvel::proto
