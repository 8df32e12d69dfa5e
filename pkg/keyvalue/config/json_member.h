// Reading JSON objects the way the local configuration files are read: member names match
// exactly or else without regard to case, and a null member reads as absent. Works on
// nlohmann::json and nlohmann::ordered_json alike.
#pragma once

#include <string_view>

#include "pkg/base/text.h"

namespace korvel::keyvalue::config {

inline bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && base::ToLower(a) == base::ToLower(b);
}

// The member named `name`: an exact match, else the first that matches without regard to
// case. Null when there is none or it is null.
template <typename J>
const J* Member(const J& obj, std::string_view name) {
  auto it = obj.find(name);
  if (it == obj.end()) {
    for (auto i = obj.begin(); i != obj.end(); ++i) {
      if (EqualFold(i.key(), name)) {
        it = i;
        break;
      }
    }
  }
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace korvel::keyvalue::config
