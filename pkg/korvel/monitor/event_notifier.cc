/*
 * Packs a script runner and a key-value client into a callable that runs the "notify" scripts with
 * the text in their environment.
 */
#include "pkg/korvel/monitor/event_notifier.h"

namespace korvel::monitor {

eventNotifier newEventNotifier(scripting::Interface& scripts,
                               std::shared_ptr<keyvalue::Interface> client) {
  // The runner is held by reference, so it must outlive the callable; the client is kept alive by
  // the captured shared pointer.
  return [&scripts, client = std::move(client)](const base::Context& ctx, const std::string& text) {
    scripts.RunAll(ctx, "notify",
                   {scripting::WithExecuteAll(), scripting::WithEnvironment({
                                                     "EVENT=GLOBAL_MESSAGE",
                                                     "CLUSTER_NAME=" + client->Config().ClusterId(),
                                                     "MESSAGE=korvel: " + text,
                                                 })});
  };
}

}  // namespace korvel::monitor
