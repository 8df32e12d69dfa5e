// PutMultiple: writes several items, in one atomic request when the client offers
// MultipleOps, else one Put per item in list order (each with its Generation guard, TTL and
// Ops), stopping at the first failure; items written before it stay written. Runs in the
// caller's task.
#pragma once

#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/keyvalue/interface.h"

namespace korvel::keyvalue::client {

base::Error PutMultiple(const base::Context& ctx, keyvalue::Interface& client,
                        const std::vector<KeyValue>& items);

}  // namespace korvel::keyvalue::client
