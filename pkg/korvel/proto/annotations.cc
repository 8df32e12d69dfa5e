/*
 * Typed access to a string map of node labels. Reads go through Get, which turns a missing key
 * into an empty view, so callers cannot tell missing from empty; the setters replace whatever
 * value was there.
 */
#include "pkg/korvel/proto/annotations.h"

namespace korvel::proto {

std::string_view Annotations::Get(std::string_view key) const {
  auto it = find(key);
  // The view points into the map entry and is valid only until that entry is changed or erased.
  return it == end() ? std::string_view() : std::string_view(it->second);
}

Capabilities Annotations::GetCapabilities() const {
  return NewCapabilitiesFromString(Get(kAnnotationNodeCapabilities));
}

void Annotations::SetCapabilities(const Capabilities& caps) {
  insert_or_assign(std::string(kAnnotationNodeCapabilities), caps.ToString());
}

void Annotations::EnableRoles() {
  insert_or_assign(std::string(kAnnotationNodeDisableRoles), "no");
}

void Annotations::DisableRoles() {
  insert_or_assign(std::string(kAnnotationNodeDisableRoles), "yes");
}

bool Annotations::AreRolesDisabled() const {
  std::string_view v = Get(kAnnotationNodeDisableRoles);
  // The match is exact, so "No" counts as disabled.
  return !v.empty() && v != "no";
}

std::string Annotations::GetHostname() const { return std::string(Get(kAnnotationNodeHostname)); }

}  // namespace korvel::proto
