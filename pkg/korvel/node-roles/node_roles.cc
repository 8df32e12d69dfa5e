#include "pkg/korvel/node-roles/node_roles.h"

#include <algorithm>
#include <vector>

#include "pkg/base/text.h"

namespace korvel::node_roles {

NodeRoles NodeRoles::Canonicalize() const {
  NodeRoles out;
  for (const auto& item : base::Split(*this, ",")) {
    if (item.empty()) continue;
    if (!out.empty()) out += ',';
    out += item;
  }
  return out;
}

bool NodeRoles::Equal(const NodeRoles& other) const {
  const std::vector<std::string> a = base::Split(*this, ",");
  const std::vector<std::string> b = base::Split(other, ",");
  if (a.size() != b.size()) return false;
  return std::all_of(a.begin(), a.end(), [&](const std::string& item) {
    return std::find(b.begin(), b.end(), item) != b.end();
  });
}

}  // namespace korvel::node_roles
