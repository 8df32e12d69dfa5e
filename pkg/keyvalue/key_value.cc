/*
 * Orders read results and names watch events.
 */
#include "pkg/keyvalue/key_value.h"

#include <algorithm>

namespace korvel::keyvalue {

void RangeResult::Sort() {
  std::stable_sort(Kvs.begin(), Kvs.end(), [](const KeyValue& a, const KeyValue& b) {
    return a.Generation < b.Generation;
  });
}

std::string_view Text(KeyWatchEventType t) {
  // Without a default label, compilers can warn when an enumerator is not handled; values outside
  // the enum reach the final return.
  switch (t) {
    case KeyDeleted:
      return "KeyDeleted";
    case KeyPut:
      return "KeyPut";
    case KeyExpired:
      return "KeyExpired";
    case WatchError:
      return "WatchError";
  }
  return "Unknown";
}

}  // namespace korvel::keyvalue
