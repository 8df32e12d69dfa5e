// Records shared by messages and the cluster state: a resource (keyed elsewhere by its name,
// a type and an id joined by a hyphen), its broken mark, and suspend tokens.
// Plain values; thread-compatible.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "pkg/base/time.h"

namespace korvel::proto {

struct BrokenEntry {
  std::string Msg;       // why the resource is broken
  base::Time Timestamp;  // when it was marked

  // Messages equal and timestamps the same instant.
  bool IsEqual(const BrokenEntry& o) const { return Msg == o.Msg && Timestamp.Equal(o.Timestamp); }
  bool operator==(const BrokenEntry&) const = default;
};

// The broken mark of a resource; the entry's members are encoded at this record's level.
struct Broken : BrokenEntry {
  bool DeleteOnRelocationFailure = false;  // delete the resource when its next relocation fails

  bool IsEqual(const Broken& o) const {
    return BrokenEntry::IsEqual(o) && DeleteOnRelocationFailure == o.DeleteOnRelocationFailure;
  }
  Broken Clone() const { return *this; }
  bool operator==(const Broken&) const = default;
};

struct ClusterResource {
  int64_t Priority = 0;
  std::string Path;
  std::optional<proto::Broken> Broken;

  bool operator==(const ClusterResource&) const = default;
};

// Resource name -> resource.
using ClusterResources = std::map<std::string, ClusterResource>;

// A token sent in node_suspend.
struct SuspendToken {
  std::string Id;
  std::string Description;

  bool operator==(const SuspendToken&) const = default;
};

// A token kept on a suspended node; the token's members are encoded at this record's level.
struct NodeSuspendToken : SuspendToken {
  base::Time Timestamp;

  bool operator==(const NodeSuspendToken&) const = default;
};

}  // namespace korvel::proto
