// eventNotifier: announces a text to the whole cluster through the node's "notify" hook
// scripts (every script of the family runs), with EVENT=GLOBAL_MESSAGE, the storage
// cluster's name and MESSAGE="korvel: " + the text. The outcome of the scripts is not
// looked at: an announcement never fails its caller. The agent's notifier reads the
// cluster name from its key-value client's settings at each call.
// Callable from any task; a call blocks until the scripts have ended or ctx has ended.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "pkg/base/context.h"
#include "pkg/keyvalue/interface.h"
#include "pkg/scripting/interface.h"

namespace korvel::monitor {

using eventNotifier = std::function<void(const base::Context& ctx, const std::string& text)>;

// The agent's notifier over its script runner and key-value client (both outlive it).
eventNotifier newEventNotifier(scripting::Interface& scripts,
                               std::shared_ptr<keyvalue::Interface> client);

}  // namespace korvel::monitor
