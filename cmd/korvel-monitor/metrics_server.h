// MetricsServer: serves a metrics registry as Prometheus text on "/metrics". Serve starts
// one task that binds the address and serves until Shutdown; a failure to bind is logged as
// a warning and the daemon carries on without metrics. The HTTP library refuses an address
// without a host (":9601"), so such addresses are served on every IPv4 interface.
// Owned and called by the daemon's entry from one thread.
#pragma once

#include <prometheus/exposer.h>
#include <prometheus/registry.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "pkg/logging/logger.h"

namespace korvel::korvel_monitor {

// ":9601" -> "0.0.0.0:9601"; any address with a host is returned unchanged.
std::string ListenAddress(std::string_view address);

class MetricsServer {
 public:
  MetricsServer(std::string address, std::shared_ptr<prometheus::Registry> registry,
                logging::Entry log, std::function<void(int port)> listeningForTest = {});
  ~MetricsServer();

  void Serve();
  // Stops serving; returns once the task has ended and the listener is closed.
  void Shutdown();

 private:
  const std::string address_;
  const std::shared_ptr<prometheus::Registry> registry_;
  const logging::Entry log_;
  const std::function<void(int port)> listening_;
  std::thread task_;
  std::mutex mu_;  // guards exposer_, set by the task and reset by Shutdown
  std::unique_ptr<prometheus::Exposer> exposer_;
};

}  // namespace korvel::korvel_monitor
