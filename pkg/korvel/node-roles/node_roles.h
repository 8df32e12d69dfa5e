// NodeRoles: the value of a node's "node-roles" annotation, role names separated by
// commas, handled as bytes. Canonicalize drops empty items and changes nothing else; Equal
// is the comparison the master uses for guarded annotation patches. The tool checks a list
// against the role grammar (Validate), shows it (ToXML, ToJSON) and edits it (AddRole,
// DeleteRole). Plain value; pure operations, callable from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "pkg/base/error.h"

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

  // Null when the list follows the grammar: the empty list, or items that are not empty,
  // "*" only first, after a leading "*" only excluded roles ("~..."), none without it.
  // Repeats are allowed. The first fault met in item order decides the message.
  base::Error Validate() const;
  // "<role_list>", one "<role>" line per item, "</role_list>", joined by line feeds; items
  // are escaped as XML text (ordinary roles stay as they are), so that any item keeps the
  // document well-formed.
  base::Result<std::string> ToXML() const;
  // A compact array of strings, "<", ">" and "&" escaped; the empty list is "[]".
  base::Result<std::string> ToJSON() const;
};

// The list with role appended, or role alone when role is "*", the list is empty or begins
// with "*"; unchanged (and not validated) when role is empty or already an item. The result
// is validated.
base::Result<NodeRoles> AddRole(const NodeRoles& list, std::string_view role);
// The list without the items equal to role as a whole; the result is validated.
base::Result<NodeRoles> DeleteRole(const NodeRoles& list, std::string_view role);

}  // namespace korvel::node_roles
