#include "pkg/korvel/monitor/notify_ready.h"

#include <systemd/sd-daemon.h>

#include <cstdlib>
#include <cstring>

namespace korvel::monitor {

base::Error notifyReady(const logging::Entry& log) {
  // sd_notify fails on an empty variable instead of reporting "no manager": look first.
  const char* sock = std::getenv("NOTIFY_SOCKET");
  if (sock == nullptr || *sock == '\0') {
    log.Error("systemd notification is not supported");
    return nullptr;
  }
  int r = sd_notify(0, "READY=1");
  if (r > 0) return nullptr;
  if (r == 0) {
    log.Error("systemd notification is not supported");
    return nullptr;
  }
  base::Error err = base::New(std::strerror(-r));
  log.WithError(err).Error("failed to send notification to systemd");
  return err;
}

}  // namespace korvel::monitor
