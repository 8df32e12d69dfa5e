// Event: the parameters of the cluster-wide configuration that changed, with their new
// values, as the configuration monitor hands them to a subscriber (each subscriber owns its
// own map). getDiff computes the change set between two configurations.
// Plain values; thread-compatible.
#pragma once

#include <map>
#include <string>

#include "pkg/korvel/globalconf/config.h"
#include "pkg/korvel/globalconf/param.h"
#include "pkg/korvel/globalconf/value.h"

namespace korvel::globalconf {

using Event = std::map<Param, Value>;

// "[NAME={value} NAME={value}]"; "[]" for an empty event.
std::string String(const Event& e);

// The parameters whose value in `now` differs from `old`, with the new values; every
// parameter when there is no old configuration. A change of the generation alone is none.
Event getDiff(const Config* old, const Config& now);

}  // namespace korvel::globalconf
