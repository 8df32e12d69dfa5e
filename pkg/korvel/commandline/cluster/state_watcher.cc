/*
 * Watch subscribes to the record and starts one task; run turns the store's events into states and
 * sends them. Each return in run goes through stop, which closes the channels so that readers see
 * the end. Close cancels the shared context, which releases a waiting send or receive, and joins
 * the task.
 */
#include "pkg/korvel/commandline/cluster/state_watcher.h"

#include "pkg/korvel/kvclient/cluster/state.h"
#include "pkg/korvel/kvclient/codec.h"
#include "pkg/korvel/kvclient/conversion/conversion.h"
#include "pkg/logging/component.h"

namespace korvel::cluster {

StateWatcher::StateWatcher(const base::Context& ctx, std::shared_ptr<keyvalue::Interface> client)
    : client_(std::move(client)),
      log_(logging::NewComponentWithInitMsg("cluster_state_watcher", this, ctx)) {
  // The store watch and the task's sends and receives use this child context, so cancel_ ends them
  // together.
  std::tie(ctx_, cancel_) = base::WithCancel(logging::NewChildContext(ctx, log_));
}

StateWatcher::~StateWatcher() { Close(); }

std::unique_ptr<StateWatcher> NewStateWatcher(const base::Context& ctx,
                                              std::shared_ptr<keyvalue::Interface> client) {
  return std::make_unique<StateWatcher>(ctx, std::move(client));
}

base::Error StateWatcher::Watch() {
  // keyWatcher_ stays set after a failed read too, so a retry needs a new StateWatcher.
  if (keyWatcher_) log_.Panic("already started");
  keyWatcher_ = client_->NewWatcher(ctx_);
  auto got = keyWatcher_->GetAndWatch(kStateKey, {keyvalue::WithPrefix()});
  if (!got) {
    // No task runs yet, so stop will not close the watcher.
    keyWatcher_->Close();
    return got.error();
  }
  log_.Debug("start");
  task_ = std::jthread([this, r = std::move(got->Result), ev = got->Events]() mutable {
    run(std::move(r), std::move(ev));
  });
  return nullptr;
}

void StateWatcher::Close() {
  // Cancel must come before join: the task may be waiting for a reader that never comes.
  cancel_();
  if (task_.joinable()) task_.join();
}

std::optional<globalstate::Cluster> StateWatcher::decode(const keyvalue::Bytes& value) const {
  if (value.empty()) {
    log_.Info("cluster state doesn't exist, using empty one");
    return globalstate::NewCluster();
  }
  proto::ClusterState stored;
  if (base::Error err = kvclient::Unmarshal(value, stored)) {
    log_.WithError(err).Error("failed to unmarshal cluster state");
    return std::nullopt;
  }
  // Checked before the conversion, so a state that needs unsupported capabilities is skipped like
  // an undecodable one.
  if (!proto::SupportedCapabilities().Include(stored.Capabilities)) {
    log_.WithField("capabilities", stored.Capabilities.ToString())
        .Error("cluster state has unsupported capabilities");
    return std::nullopt;
  }
  return conversion::MakeRuntimeCluster(stored);
}

void StateWatcher::run(keyvalue::RangeResult initial, base::Chan<keyvalue::KeyWatchEvent> events) {
  std::optional<globalstate::Cluster> first =
      initial.Kvs.empty() ? globalstate::NewCluster() : decode(initial.Kvs.front().Value);
  // If the first value does not decode, nothing is sent and the reader's first state comes from a
  // later event. A false send means that the context ended.
  if (first && !send(std::move(first))) return stop();
  for (;;) {
    auto ev = events.Recv(ctx_);
    // An ended context also gives no event; Err tells the two apart, so Close is not reported as a
    // store failure.
    if (!ev) {
      // A channel closed without a watch error ends the watch all the same.
      if (!ctx_.Err()) send(std::nullopt);
      return stop();
    }
    switch (ev->Type) {
      case keyvalue::KeyPut:
        // A put without a KV counts as an empty value and gives the empty cluster.
        if (auto s = decode(ev->KV ? ev->KV->Value : keyvalue::Bytes{})) {
          if (!send(std::move(s))) return stop();
        }
        break;
      case keyvalue::KeyDeleted:
        if (!send(globalstate::NewCluster())) return stop();
        break;
      case keyvalue::WatchError:
        if (!ctx_.Err()) send(std::nullopt);
        return stop();
      default:
        log_.WithFields({{"key", ev->KV ? ev->KV->Key : std::string(kStateKey)},
                         {"event", std::string(keyvalue::Text(ev->Type))}})
            .Debug("received event for cluster state key");
        break;
    }
  }
}

void StateWatcher::stop() {
  cancel_();
  states_.Close();
  keyWatcher_->Close();
  log_.Debug("stop");
  // Closed last, so whoever sees Done finds the state channel already closed.
  stopped_.Close();
}

}  // namespace korvel::cluster
