/*
 * Calls a function once a ClusterStatus probe has succeeded and probes afresh before every repeat;
 * the call-once variant is the same loop with a callback that reports true.
 */
#include "pkg/keyvalue/client/available.h"

#include "pkg/loop/backoff_timer.h"

namespace korvel::keyvalue::client {

base::Error WhileKvstoreAvailable(const base::Context& ctx, keyvalue::Interface& client,
                                  const std::function<bool()>& fn, base::Clock& clock) {
  loop::BackoffTimer bt(clock);
  for (;;) {
    bool answered = client.ClusterStatus(ctx).has_value();
    // The context is checked before the answer, so once it has ended fn is not called even if the
    // probe succeeded.
    if (auto err = ctx.Err()) return err;
    if (!answered) {
      bt.Start(ctx);
      bt.Wait(ctx.Done());
      if (auto err = ctx.Err()) return err;
      continue;
    }
    bt.Reset();
    if (fn()) return nullptr;
  }
}

base::Error WhenKvstoreAvailable(const base::Context& ctx, keyvalue::Interface& client,
                                 const std::function<void()>& fn, base::Clock& clock) {
  return WhileKvstoreAvailable(
      ctx, client,
      [&] {
        fn();
        return true;
      },
      clock);
}

}  // namespace korvel::keyvalue::client
