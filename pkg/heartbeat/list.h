// List: the liveness of every node as one read of the heartbeat keys shows it, for the tool's
// status views (which need a picture, not a stream of changes). A node is Ok when it has at
// least one heartbeat key; a node without a key is simply absent from the map.
// Records go through the package logger (component "heartbeat") with the caller's component
// as parent. Stateless; callable from any task.
#pragma once

#include <map>
#include <string>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/heartbeat/event.h"
#include "pkg/keyvalue/interface.h"

namespace korvel::heartbeat {

// Node id -> Ok for every node with a key under "/ha/client" of the form
// "/ha/client/<node id>/<client id>/heartbeat"; other keys are skipped with a warning. A
// failed read is logged and returned unchanged (it keeps its need-a-new-client mark).
base::Result<std::map<std::string, Status>> List(const base::Context& ctx,
                                                 keyvalue::Interface& client);

}  // namespace korvel::heartbeat
