/*
 * Runs one background task that compares membership updates with the last state sent and passes on
 * only differences for the client's own node id. Start opens the watcher before it launches the
 * task, so run begins with a watcher in place. The task selects between cancellation, watcher
 * errors and updates, and closes the watcher on its way out. Stop cancels before it joins, since
 * the loop ends on that cancellation.
 */
#include "pkg/korvel/monitor/local_storage_monitor.h"

#include <optional>

#include "pkg/base/select.h"
#include "pkg/logging/component.h"

namespace korvel::monitor {

LocalStorageMonitor::LocalStorageMonitor(std::shared_ptr<keyvalue::Interface> client)
    : log_(logging::NewComponent("local_member_monitor", this)), client_(std::move(client)) {}

LocalStorageMonitor::~LocalStorageMonitor() { Stop(); }

std::unique_ptr<LocalStorageMonitor> NewStorageMonitor(std::shared_ptr<keyvalue::Interface> client) {
  return std::make_unique<LocalStorageMonitor>(std::move(client));
}

base::Error LocalStorageMonitor::Start(const base::Context& ctx) {
  logging::ComponentInitMsg(log_, ctx);
  std::tie(ctx_, cancel_) = base::WithCancel(logging::NewChildContext(ctx, log_));
  if (auto err = startMemberWatcher()) {
    // The task does not exist yet on this path, so nothing else would cancel the child context
    // before Stop.
    cancel_();
    return err;
  }
  log_.Debug("start");
  task_ = std::jthread([this] { run(); });
  return nullptr;
}

void LocalStorageMonitor::Stop() {
  // cancel_ is empty when Start was never called, and the task is not joinable when Start failed,
  // so Stop works in both states.
  if (cancel_) cancel_();
  if (task_.joinable()) task_.join();
}

base::Error LocalStorageMonitor::startMemberWatcher() {
  if (memberWatcher_) return nullptr;
  auto w = client_->NewMemberWatcher(ctx_);
  if (auto err = w->Watch()) return err;
  // Kept only once Watch has succeeded; after a failure memberWatcher_ stays null.
  memberWatcher_ = std::move(w);
  return nullptr;
}

void LocalStorageMonitor::stopMemberWatcher() {
  if (!memberWatcher_) return;
  memberWatcher_->Close();
  memberWatcher_.reset();
}

void LocalStorageMonitor::run() {
  LocalMemberEvent last;
  const std::string own = client_->GetNodeId();
  auto report = [&](const base::Error& err) { errorch_.Send(ctx_, err); };
  for (bool done = false; !done;) {
    // Built anew on each pass, because a restart replaces the watcher and with it the channels.
    base::Select()
        .Done(ctx_, [&] { done = true; })
        .Recv(memberWatcher_->Error(),
              [&](std::optional<base::Error> e) {
                base::Error err = e ? *e : base::New("members watcher ended");
                if (err == base::Canceled || err == base::DeadlineExceeded) {
                  report(err);
                  done = true;
                  return;
                }
                log_.WithError(err).Warn("restarting members watcher to recover from error");
                stopMemberWatcher();
                if (auto serr = startMemberWatcher()) {
                  log_.WithError(serr).Error("failed to restart members watcher");
                  report(serr);
                  done = true;
                }
              })
        .Recv(memberWatcher_->Chan(), [&](std::optional<keyvalue::MemberEvent> ev) {
          if (!ev) return;
          // Without an entry for the own node this stays (down, ""), so removal from the
          // membership reads as going down.
          LocalMemberEvent cur;
          for (const auto& m : ev->Members) {
            if (m.NodeId != own) continue;
            cur.Status = m.Status;
            // A leader without endpoints is taken as the empty endpoint.
            if (m.Status == keyvalue::MemberStatusLeader && !m.Endpoints.empty()) {
              cur.Endpoint = m.Endpoints.front();
            }
            break;
          }
          if (cur == last) return;
          log_.WithField("member_event", std::string(keyvalue::Text(cur.Status)) + " " + cur.Endpoint)
              .Debug("received event");
          if (!eventch_.Send(ctx_, cur)) {
            done = true;
            return;
          }
          last = cur;
        })
        .Wait();
  }
  cancel_();
  stopMemberWatcher();
  log_.Debug("stop");
}

}  // namespace korvel::monitor
