/*
 * Compares two annotation maps key by key, with values judged by meaning.
 */
#include "pkg/korvel/annotations/equal.h"

#include "pkg/korvel/annotations/annotations.h"

namespace korvel::annotations {

bool Equal(const proto::Annotations& a, const proto::Annotations& b) {
  // Keys are unique, so with equal sizes, finding each key of b in a also rules out extras in a.
  if (a.size() != b.size()) return false;
  for (const auto& [name, value] : b) {
    auto it = a.find(name);
    if (it == a.end() || !annotations::equal(name, value, it->second)) return false;
  }
  return true;
}

}  // namespace korvel::annotations
