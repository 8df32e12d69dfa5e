// Liveness events of the heartbeat watcher and what it knows of each node.
// A node is Ok while it has a live heartbeat key, Lost when that key expired (or gave way
// to another key of the node), NotFound when it has none. Plain values; thread-compatible.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace korvel::heartbeat {

enum Status : uint32_t {
  NotFound = 0,
  Ok = 1,
  Lost = 2,
};

// "NotFound", "Ok", "Lost"; "Undefined" for any other value.
std::string_view Text(Status s);

struct Event {
  heartbeat::Status Status = NotFound;
  std::string NodeId;
  std::string ClientId;             // empty in a NotFound event
  uint64_t LastSeenGeneration = 0;  // the key's item generation when last seen written

  bool operator==(const Event&) const = default;
};

// One node's primary heartbeat key and at most one secondary key, which takes the
// primary's place when the primary goes away. A secondary never has a secondary itself.
// Copies are deep (Clone is a copy).
struct CacheEntry {
  std::string Key;
  heartbeat::Status Status = NotFound;
  std::string ClientId;
  uint64_t LastSeenGeneration = 0;
  std::unique_ptr<CacheEntry> Secondary;

  CacheEntry() = default;
  CacheEntry(std::string key, heartbeat::Status status, std::string clientId, uint64_t generation)
      : Key(std::move(key)),
        Status(status),
        ClientId(std::move(clientId)),
        LastSeenGeneration(generation) {}
  CacheEntry(const CacheEntry& o);
  CacheEntry& operator=(const CacheEntry& o);
  CacheEntry(CacheEntry&&) = default;
  CacheEntry& operator=(CacheEntry&&) = default;

  CacheEntry Clone() const { return *this; }
  bool operator==(const CacheEntry& o) const;
};

// True when the entry exists, its key is `key` and it is Ok.
bool MatchExisting(const CacheEntry* e, std::string_view key);
// True when the entry is absent or not Ok: a put of any key of the node becomes its primary.
bool MatchNew(const CacheEntry* e);

}  // namespace korvel::heartbeat
