// registryDecorator: the Registry that a node's problem-report store pushes its archives
// to. It uploads through its own ServerReportsRegistry to the URL last set and announces
// the outcome of every push (sent, failed, or kept for want of a URL) through the notifier.
// A push takes one copy of the URL for its upload and its texts.
//
// Threads: setURL and Push may be called from any task. Pushes, with their announcements,
// run one at a time; setURL never waits for a running push (the configuration monitor's
// delivery must not stall behind an upload).
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "pkg/korvel/monitor/event_notifier.h"
#include "pkg/problemreport/registry.h"
#include "pkg/problemreport/server_reports_registry.h"

namespace korvel::monitor {

class registryDecorator : public problemreport::Registry {
 public:
  registryDecorator(std::string node_id, eventNotifier notify);

  void setURL(std::string url);
  // The registry's id and error, unchanged; "server URL is empty" without a URL.
  base::Result<std::string> Push(const base::Context& ctx, base::Reader& archive) override;

  problemreport::ServerReportsRegistry& registryForTest() { return *registry_; }

 private:
  const std::string nodeId_;
  const eventNotifier notifyFunc_;
  const std::shared_ptr<problemreport::ServerReportsRegistry> registry_;
  std::mutex pushMu_;  // held through a whole push and its announcement
  std::mutex mu_;      // guards url_; never held while a push runs
  std::string url_;
};

std::shared_ptr<registryDecorator> newRegistryDecorator(std::string node_id, eventNotifier notify);

}  // namespace korvel::monitor
