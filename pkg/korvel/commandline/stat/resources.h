// Resource names and the count of registered resources per type. A resource name is a type
// and an id joined by a hyphen; the type is compared in upper case. The cluster master feeds
// the summary to the registered_resources metric; the tool's status views split names for
// their own counts. Pure functions; callable from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/korvel/globalstate/node.h"

namespace korvel::stat {

// The part before the first "-" in upper case (Unicode upper-casing) and the rest
// unchanged; two empty texts when the name has no "-".
std::pair<std::string, std::string> SplitResourceId(std::string_view name);

// Upper-case type -> number of resources of that type over all nodes; names without a
// type part are not counted.
std::map<std::string, uint64_t> GetTotalResourcesSummary(
    const std::map<std::string, globalstate::Node>& nodes);

}  // namespace korvel::stat
