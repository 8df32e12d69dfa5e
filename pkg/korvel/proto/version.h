// The package version of the programs, fixed when they are built.
#pragma once

#include <string_view>

namespace korvel::proto {

extern const std::string_view PackageVersion;

}  // namespace korvel::proto
