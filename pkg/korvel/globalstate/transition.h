// The transition table: resources on their way to a target node, filed by target node id,
// then by source (a node id, or "broken" for resources taken from the broken set), then by
// resource name. A resource in transition stays on its source node's list until the move
// completes. Plain values; not safe for concurrent change.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/korvel/globalstate/resource.h"

namespace korvel::globalstate {

using TransitionSources = std::map<std::string, ResourceMap, std::less<>>;

class Transition : public std::map<std::string, TransitionSources, std::less<>> {
 public:
  using std::map<std::string, TransitionSources, std::less<>>::map;

  // Files the resources under target and source, replacing an earlier map for the pair.
  void Add(std::string_view source, std::string_view target, ResourceMap resources);
  // Removes the resource, then a source left without resources and a target left without
  // sources. Missing entries are ignored.
  void Delete(std::string_view name, std::string_view source, std::string_view target);
  std::optional<Resource> GetResource(std::string_view name, std::string_view source,
                                      std::string_view target) const;
  // True when the name occurs under any target and source.
  bool ResourceExists(std::string_view name) const;
  // True when no target holds a non-empty resource map for this source.
  bool Complete(std::string_view source) const;
};

Transition NewTransition();

}  // namespace korvel::globalstate
