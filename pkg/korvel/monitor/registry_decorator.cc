/*
 * Pushes a report archive to the current server URL and turns the result into one notification
 * text. setURL and Push meet at url_, which Push copies under a short lock before the upload, so
 * the rest of the call works on that copy.
 */
#include "pkg/korvel/monitor/registry_decorator.h"

#include <fmt/format.h>

#include "pkg/korvel/monitor/paths.h"
#include "pkg/problemreport/url.h"

namespace korvel::monitor {

registryDecorator::registryDecorator(std::string node_id, eventNotifier notify)
    : nodeId_(std::move(node_id)),
      notifyFunc_(std::move(notify)),
      registry_(problemreport::NewServerReportsRegistry()) {}

std::shared_ptr<registryDecorator> newRegistryDecorator(std::string node_id, eventNotifier notify) {
  return std::make_shared<registryDecorator>(std::move(node_id), std::move(notify));
}

void registryDecorator::setURL(std::string url) {
  std::lock_guard<std::mutex> l(mu_);
  registry_->SetURL(url);
  url_ = std::move(url);
}

base::Result<std::string> registryDecorator::Push(const base::Context& ctx, base::Reader& archive) {
  // Taken before mu_, while setURL takes mu_ alone, so the two locks can't deadlock.
  std::lock_guard<std::mutex> push(pushMu_);
  std::string url;
  {
    std::lock_guard<std::mutex> l(mu_);
    url = url_;
  }
  const std::string base =
      fmt::format("problem report from node {} is stored in {}", nodeId_, kProblemReportStorePath);
  if (url.empty()) {
    notifyFunc_(ctx, base + " (not sent due to empty server URL)");
    return base::Unexpected(base::New("server URL is empty"));
  }
  // A URL that does not parse is named as written, but never with its user info.
  auto parts = problemreport::ParseURL(url);
  // A URL that parses without a host, such as reports.example.com/korvel, leaves this empty.
  const std::string host = parts ? parts->host : problemreport::RedactURL(url);
  auto id = registry_->PushTo(ctx, url, archive);
  if (!id) {
    notifyFunc_(ctx, fmt::format("{} (due to an error in sending the report to {})", base, host));
  } else {
    notifyFunc_(ctx, fmt::format("problem report #{} sent from node {} to {}", *id, nodeId_, host));
  }
  return id;
}

}  // namespace korvel::monitor
