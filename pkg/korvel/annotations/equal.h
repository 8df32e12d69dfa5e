// Equal: two annotation maps compared by meaning, entry by entry with `equal`, as the tool
// checks that an annotation request took effect. Pure.
#pragma once

#include "pkg/korvel/proto/annotations.h"

namespace korvel::annotations {

// Same number of entries, and every entry of b is in a with an `equal` value.
bool Equal(const proto::Annotations& a, const proto::Annotations& b);

}  // namespace korvel::annotations
