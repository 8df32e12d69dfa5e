#include "pkg/korvel/monitor/idle_loop.h"

#include "pkg/base/select.h"
#include "pkg/korvel/annotations/annotations.h"
#include "pkg/korvel/kvclient/cluster/state.h"
#include "pkg/korvel/kvclient/mailbox/mailbox.h"
#include "pkg/korvel/monitor/config_monitor.h"
#include "pkg/korvel/proto/capabilities.h"
#include "pkg/logging/component.h"

namespace korvel::monitor {
namespace {

// The annotations as "map[k:v k2:v2]", the form operators know from the logs.
std::string MapText(const proto::Annotations& a) {
  std::string s = "map[";
  bool first = true;
  for (const auto& [k, v] : a) {
    if (!first) s += " ";
    first = false;
    s += k + ":" + v;
  }
  return s + "]";
}

}  // namespace

IdleLoop::IdleLoop(std::shared_ptr<keyvalue::Interface> client, globalconf::Monitor& confMon,
                   base::Clock& clock, scripting::Interface& scripts)
    : client_(std::move(client)),
      confMon_(confMon),
      clock_(clock),
      scripts_(scripts),
      log_(logging::NewComponent("idle_loop", this)) {}

IdleLoop::~IdleLoop() { Stop(); }

base::Error IdleLoop::Start(const base::Context& ctx) {
  logging::ComponentInitMsg(log_, ctx);
  std::tie(ctx_, cancel_) = base::WithCancel(logging::NewChildContext(ctx, log_));

  watchdog_ = watchdog::NewWithClockAndScripts(client_, confMon_, clock_, scripts_);
  if (auto err = watchdog_->Start(ctx_)) {
    watchdog_.reset();
    cancel_();
    return err;
  }
  auto undo = [&](bool confMon) {
    if (confMon) confMon_.Stop();
    watchdog_->Stop();
    watchdog_.reset();
    cancel_();
  };
  if (auto err = syncNodeInfo()) {
    undo(false);
    return err;
  }
  if (auto err = confMon_.Start(ctx_, client_)) {
    undo(false);
    return err;
  }
  task_ = std::jthread([this] { run(); });
  return nullptr;
}

void IdleLoop::Stop() {
  if (cancel_) cancel_();
  if (task_.joinable()) task_.join();
}

base::Error IdleLoop::syncNodeInfo() {
  auto state = cluster::LoadState(ctx_, *client_);
  if (!state) return state.error();
  auto node = state->Nodes.find(client_->GetNodeId());
  if (node == state->Nodes.end()) {
    log_.Debug("not updating node info since it is not registered in the cluster");
    return nullptr;
  }
  proto::OutboxMessage msg;
  msg.Capabilities = proto::SupportedCapabilities().Intersection(state->Capabilities);
  msg.Type = std::string(proto::kNodeSetAnnotations);
  msg.Data.NodeSetAnnotations = proto::NodeSetAnnotations{.NodeId = client_->GetNodeId()};
  auto& payload = *msg.Data.NodeSetAnnotations;
  if (!annotations::UpdateRuntime(payload, &node->second.Annotations, state->Capabilities)) {
    return nullptr;
  }
  log_.WithField("orig_annotations", MapText(node->second.Annotations))
      .WithField("new_annotations", MapText(payload.Annotations))
      .WithField("guard_annotations", MapText(payload.Guard))
      .Info("update node annotations");
  auto key = mailbox::PutOutbox(ctx_, *client_, msg);
  return key ? nullptr : key.error();
}

void IdleLoop::run() {
  log_.Debug("start");
  base::Select().Done(ctx_, [] {}).Wait();
  cancel_();
  watchdog_->Stop();
  confMon_.Stop();
  log_.Debug("stop");
}

std::unique_ptr<loop::Loop> IdleLoopBuilder::Build() {
  return std::make_unique<IdleLoop>(Client, ConfigMonitor ? *ConfigMonitor : GlobalConfigMonitor(),
                                    *Clock, *Scripts);
}

}  // namespace korvel::monitor
