// The shell functions that complete flag values in the tool's bash completion script: the
// registry (complete before any command is built) and Func, which renders it for the root.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace korvel::commandline::bashcomp {

inline constexpr std::string_view kClusterNames = "__korvel_get_cluster_names";
inline constexpr std::string_view kNodeIds = "__korvel_get_node_ids";
inline constexpr std::string_view kNodeIps = "__korvel_get_node_ips";
inline constexpr std::string_view kColorWhen = "__korvel_get_color_when";

// Function name -> body (lines joined by line feeds, none after the last).
const std::map<std::string, std::string>& completionHelpers();

// "name()\n{\nbody\n}\n\n" for every registered function.
std::string Func();

}  // namespace korvel::commandline::bashcomp
