// The in-memory resource of the cluster state: priority, path and an optional broken mark.
// Plain values; thread-compatible (the master guards its copy of the state with its own lock).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/clock.h"
#include "pkg/korvel/proto/resource.h"

namespace korvel::globalstate {

using BrokenEntry = proto::BrokenEntry;
using Broken = proto::Broken;

struct Resource {
  int64_t Priority = 0;
  std::string Path;
  std::optional<globalstate::Broken> Broken;

  // Path and priority equal; the broken marks are not compared.
  bool IsEqual(const Resource& o) const { return Path == o.Path && Priority == o.Priority; }
  // A copy with its own copy of the broken mark.
  Resource Clone() const { return *this; }
  // Creates the mark when absent, sets its message and stamps it with the clock's current
  // time; DeleteOnRelocationFailure stays.
  void SetBroken(std::string_view msg, base::Clock& clock = base::SystemClock());

  bool operator==(const Resource&) const = default;
};

// Resource name -> resource.
using ResourceMap = std::map<std::string, Resource>;

}  // namespace korvel::globalstate
