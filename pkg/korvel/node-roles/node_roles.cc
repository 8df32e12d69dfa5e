/*
 * Treats a comma-separated string as a list by splitting it afresh in each operation; no parsed
 * form is kept. The two editing functions build a new list and pass it through Validate, so an
 * edit that would break the grammar returns an error and leaves the input untouched. The output
 * forms do not validate; they escape each item instead.
 */
#include "pkg/korvel/node-roles/node_roles.h"

#include <algorithm>
#include <vector>

#include "pkg/base/json_text.h"
#include "pkg/base/xml_text.h"
#include "pkg/base/text.h"

namespace korvel::node_roles {

NodeRoles NodeRoles::Canonicalize() const {
  NodeRoles out;
  for (const auto& item : base::Split(*this, ",")) {
    if (item.empty()) continue;
    // Testing out instead of a position keeps dropped leading items from leaving a comma: ",a,,b,"
    // becomes "a,b".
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
    // A match is not used up, so one item of b can satisfy several of a.
    return std::find(b.begin(), b.end(), item) != b.end();
  });
}

base::Error NodeRoles::Validate() const {
  // The empty list is accepted here, before the loop in which an empty item is an error.
  if (empty()) return nullptr;
  const std::vector<std::string> items = base::Split(*this, ",");
  bool asterisk = false, plain = false, excluded = false;
  for (size_t i = 0; i < items.size(); ++i) {
    const std::string& item = items[i];
    if (item.empty()) return base::New("empty role is not allowed");
    if (item == "*") {
      if (i != 0) return base::New("the asterisk ('*') must be the first item in the list");
      asterisk = true;
    } else if (item.front() == '~') {
      excluded = true;
    } else {
      plain = true;
    }
  }
  // Checked after the walk, because it depends on which kinds of item occurred anywhere in the
  // list. In "*,~NFS" only asterisk and excluded are set, so both checks pass.
  if (asterisk && plain) {
    return base::New(
        "the asterisk ('*') can only be followed by excluded roles prefixed with tilde ('~')");
  }
  if (!asterisk && excluded) return base::New("excluded rules must follow the asterisk ('*')");
  return nullptr;
}

base::Result<std::string> NodeRoles::ToXML() const {
  std::string out = "<role_list>";
  if (!empty()) {
    for (const auto& item : base::Split(*this, ",")) {
      out += "\n<role>";
      base::AppendXMLText(out, item);
      out += "</role>";
    }
  }
  out += "\n</role_list>";
  return out;
}

base::Result<std::string> NodeRoles::ToJSON() const {
  std::string out = "[";
  if (!empty()) {
    // A flag is needed because out already holds the bracket and is never empty.
    bool first = true;
    for (const auto& item : base::Split(*this, ",")) {
      if (!first) out += ',';
      first = false;
      base::AppendJSONString(out, item);
    }
  }
  out += ']';
  return out;
}

base::Result<NodeRoles> AddRole(const NodeRoles& list, std::string_view role) {
  if (role.empty()) return list;
  if (!list.empty()) {
    for (const auto& item : base::Split(list, ",")) {
      if (item == role) return list;
    }
  }
  NodeRoles out;
  // A list led by "*" is replaced, not extended: "*,~NFS" plus "ISCSI" gives "ISCSI". Adding
  // "~ISCSI" to it leaves that item alone, which Validate rejects for lack of an asterisk.
  if (role == "*" || list.empty() || list.front() == '*') {
    out = NodeRoles(std::string(role));
  } else {
    out = NodeRoles(list + "," + std::string(role));
  }
  if (auto e = out.Validate()) return base::Unexpected(e);
  return out;
}

base::Result<NodeRoles> DeleteRole(const NodeRoles& list, std::string_view role) {
  NodeRoles out;
  // A flag instead of out.empty() preserves a leading empty item: deleting "x" from ",b" yields
  // ",b", which Validate then refuses, where an emptiness test would quietly turn it into "b".
  bool first = true;
  for (const auto& item : base::Split(list, ",")) {
    if (item == role) continue;
    if (!first) out += ',';
    first = false;
    out += item;
  }
  if (auto e = out.Validate()) return base::Unexpected(e);
  return out;
}

}  // namespace korvel::node_roles
