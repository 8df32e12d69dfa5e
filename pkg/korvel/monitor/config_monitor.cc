#include "pkg/korvel/monitor/config_monitor.h"

namespace korvel::monitor {

globalconf::Monitor& GlobalConfigMonitor() {
  // Never destroyed: tasks may still read it while the process exits.
  static globalconf::Monitor* m = globalconf::NewMonitor().release();
  return *m;
}

}  // namespace korvel::monitor
