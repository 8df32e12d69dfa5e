// The daemon's one cluster-wide configuration monitor, made with its defaults before the
// entry runs and kept for the whole process. Each idle loop instance starts and stops it;
// the watchdog, the idle loop's syncer follower, the agent loop and the master loop read and
// subscribe to it. Components take it as a parameter (tests pass their own); this accessor
// is for the daemon's wiring.
#pragma once

#include "pkg/korvel/globalconf/monitor.h"

namespace korvel::monitor {

globalconf::Monitor& GlobalConfigMonitor();

}  // namespace korvel::monitor
