// The tool's side of the cluster-wide configuration record, of which it is the only writer:
// Load reads it (or the built-in defaults when it does not exist), Store writes it back with
// the cluster's capability rules under an optimistic guard (the item generation Load saw, or
// create-only for a record built from the defaults). Callable from any thread; logs through
// the component "global_config".
#pragma once

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/keyvalue/interface.h"
#include "pkg/korvel/globalconf/config.h"

namespace korvel::globalconf {

base::Result<Config> Load(const base::Context& ctx, keyvalue::Interface& kv);

// A value the cluster's capabilities cannot hold fails with the parameter's name; the put's
// error (a refused guard included) is returned unchanged.
base::Error Store(const base::Context& ctx, keyvalue::Interface& kv, const Config& c);

}  // namespace korvel::globalconf
