// WhileKvstoreAvailable / WhenKvstoreAvailable: probe the store with ClusterStatus until it
// answers, waiting on the back-off (10ms, 20ms, 40ms, ...) after each failure, then call
// fn; the first repeats until fn returns true, the second calls fn once. A success resets
// the back-off. Both return the context's error once it has ended, else no error.
// They run in the caller's task and block it; fn runs there too (a caller that wants a
// pace between calls waits inside fn). The clock drives the back-off.
#pragma once

#include <functional>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/keyvalue/interface.h"

namespace korvel::keyvalue::client {

base::Error WhileKvstoreAvailable(const base::Context& ctx, keyvalue::Interface& client,
                                  const std::function<bool()>& fn,
                                  base::Clock& clock = base::SystemClock());

base::Error WhenKvstoreAvailable(const base::Context& ctx, keyvalue::Interface& client,
                                 const std::function<void()>& fn,
                                 base::Clock& clock = base::SystemClock());

}  // namespace korvel::keyvalue::client
