// notifyReady: tells the service manager that the node agent is ready ("READY=1" as one
// datagram on the socket that NOTIFY_SOCKET names). Without a service manager (the variable
// unset or empty) it logs that and succeeds, so the agent runs normally.
// Callable from any task.
#pragma once

#include "pkg/base/error.h"
#include "pkg/logging/logger.h"

namespace korvel::monitor {

base::Error notifyReady(const logging::Entry& log);

}  // namespace korvel::monitor
