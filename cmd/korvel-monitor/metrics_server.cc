#include "cmd/korvel-monitor/metrics_server.h"

#include <exception>

namespace korvel::korvel_monitor {

std::string ListenAddress(std::string_view address) {
  if (address.starts_with(':')) return "0.0.0.0" + std::string(address);
  return std::string(address);
}

MetricsServer::MetricsServer(std::string address, std::shared_ptr<prometheus::Registry> registry,
                             logging::Entry log, std::function<void(int port)> listeningForTest)
    : address_(std::move(address)),
      registry_(std::move(registry)),
      log_(std::move(log)),
      listening_(std::move(listeningForTest)) {}

MetricsServer::~MetricsServer() { Shutdown(); }

void MetricsServer::Serve() {
  task_ = std::thread([this] {
    log_.WithField("prometheus_address", address_).Debug("start prometheus");
    try {
      auto exposer = std::make_unique<prometheus::Exposer>(ListenAddress(address_), 2);
      exposer->RegisterCollectable(registry_, "/metrics");
      std::lock_guard<std::mutex> l(mu_);
      exposer_ = std::move(exposer);
      if (listening_) {
        auto ports = exposer_->GetListeningPorts();
        listening_(ports.empty() ? 0 : ports.front());
      }
    } catch (const std::exception& e) {
      log_.WithError(base::New(e.what())).Warn("prometheus server listen returned error");
    }
  });
}

void MetricsServer::Shutdown() {
  if (task_.joinable()) task_.join();
  std::unique_ptr<prometheus::Exposer> exposer;
  {
    std::lock_guard<std::mutex> l(mu_);
    exposer = std::move(exposer_);
  }
  exposer.reset();  // stops the listener and joins the library's workers
}

}  // namespace korvel::korvel_monitor
