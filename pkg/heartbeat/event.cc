/*
 * Names the liveness states, copies and compares a node's cache entry together with its secondary,
 * and answers the two questions asked before an entry is changed. The two match functions accept a
 * null entry, so the result of a failed lookup can be passed straight in.
 */
#include "pkg/heartbeat/event.h"

namespace korvel::heartbeat {

std::string_view Text(Status s) {
  switch (s) {
    case NotFound:
      return "NotFound";
    case Ok:
      return "Ok";
    case Lost:
      return "Lost";
  }
  return "Undefined";
}

CacheEntry::CacheEntry(const CacheEntry& o)
    : Key(o.Key),
      Status(o.Status),
      ClientId(o.ClientId),
      LastSeenGeneration(o.LastSeenGeneration),
      Secondary(o.Secondary ? std::make_unique<CacheEntry>(*o.Secondary) : nullptr) {}

CacheEntry& CacheEntry::operator=(const CacheEntry& o) {
  // The full copy is made first and then moved in, so an allocation that throws leaves this entry
  // as it was. The temporary selects the defaulted move assignment, hence no recursion.
  if (this != &o) *this = CacheEntry(o);
  return *this;
}

bool CacheEntry::operator==(const CacheEntry& o) const {
  if (Key != o.Key || Status != o.Status || ClientId != o.ClientId ||
      LastSeenGeneration != o.LastSeenGeneration) {
    return false;
  }
  // Two absent secondaries are equal, one absent is not; two present ones are compared by value,
  // not by pointer.
  if (!Secondary || !o.Secondary) return !Secondary && !o.Secondary;
  return *Secondary == *o.Secondary;
}

bool MatchExisting(const CacheEntry* e, std::string_view key) {
  return e != nullptr && e->Key == key && e->Status == Ok;
}

bool MatchNew(const CacheEntry* e) { return e == nullptr || e->Status != Ok; }

}  // namespace korvel::heartbeat
