// MetricsServer: serves a metrics registry as Prometheus text on "/metrics" over HTTP/1.x,
// one connection at a time, each closed after its answer. Serve starts one task that binds
// the address and serves until Shutdown; a failure to bind is logged as a warning and the
// daemon carries on without metrics. An address without a host (":9601") means every
// interface: the IPv6 any-address in dual-stack mode (IPv4 clients included), or, where the
// host has no IPv6, every IPv4 interface. (Our own listener: the packaged HTTP library is
// built without IPv6.) A client gets a few seconds to send its request and take the answer,
// so a stalled one cannot keep the others or Shutdown waiting.
// Owned and called by the daemon's entry from one thread.
#pragma once

#include <prometheus/registry.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "pkg/base/error.h"
#include "pkg/logging/logger.h"

namespace korvel::korvel_monitor {

class MetricsServer {
 public:
  MetricsServer(std::string address, std::shared_ptr<prometheus::Registry> registry,
                logging::Entry log, std::function<void(int port)> listeningForTest = {});
  ~MetricsServer();

  void Serve();
  // Stops serving; returns once the task has ended and the listener is closed.
  void Shutdown();

 private:
  // The listening socket for address_, or the error that names it.
  base::Result<int> Listen();
  void Run(int listener);
  void Answer(int conn);

  const std::string address_;
  const std::shared_ptr<prometheus::Registry> registry_;
  const logging::Entry log_;
  const std::function<void(int port)> listening_;
  int wake_[2] = {-1, -1};  // a byte on wake_[1] ends the task
  std::thread task_;
};

}  // namespace korvel::korvel_monitor
