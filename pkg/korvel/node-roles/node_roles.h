// NodeRoles: the value of a node's "node-roles" annotation, role names separated by
// commas, handled as bytes. Canonicalize drops empty items and changes nothing else; Equal
// is the comparison the master uses for guarded annotation patches. Plain value; pure
// operations, callable from any thread.
#pragma once

#include <string>
#include <utility>

namespace korvel::node_roles {

class NodeRoles : public std::string {
 public:
  using std::string::string;
  NodeRoles() = default;
  explicit NodeRoles(std::string s) : std::string(std::move(s)) {}

  // The value with empty items removed: no trimming, sorting or removal of repeats.
  NodeRoles Canonicalize() const;
  // Both split at every comma, empty items included: equal when the numbers of items match
  // and every item of this value occurs in other. Not symmetric for repeated items:
  // "x,x" equals "x,y", "x,y" does not equal "x,x".
  bool Equal(const NodeRoles& other) const;
};

}  // namespace korvel::node_roles
