/*
 * Supplies the outbox half of a watcher: io_ runs the store watch and its task, and makeEvent
 * turns each stored item into an event. The key gives the sender and the message id, the value
 * gives the message. An item that fails on either count is logged and dropped, and the watch goes
 * on.
 */
#include "pkg/korvel/kvclient/mailbox/outbox_watcher.h"

#include <utility>

#include "pkg/korvel/kvclient/codec.h"
#include "pkg/korvel/kvclient/keygen.h"
#include "pkg/korvel/kvclient/mailbox/keys.h"

namespace korvel::mailbox {

OutboxWatcher::OutboxWatcher(const base::Context& ctx, std::shared_ptr<keyvalue::Interface> client)
    : io_(ctx, std::move(client), "outbox_watcher", kvclient::KeyGen::kOutboxPrefix, *this) {}

// The task calls makeEvent on this object, so it has to be joined before the members go; Close
// also ends the channel for readers.
OutboxWatcher::~OutboxWatcher() { Close(); }

base::Result<std::vector<proto::OutboxEvent>> OutboxWatcher::Watch(const WatchOptions& opts) {
  std::vector<proto::OutboxEvent> existing;
  // On an error the events collected so far are dropped with the vector, so the caller gets either
  // the full list or the error.
  if (base::Error err = io_.watch(opts, collector(existing))) return base::Unexpected(err);
  return existing;
}

void OutboxWatcher::Close() { io_.close(); }

std::optional<proto::OutboxEvent> OutboxWatcher::makeEvent(const keyvalue::KeyValue& kv) {
  // The sender is read from the key, so a key of any other shape has no trustworthy sender.
  auto parts = parseMessageKey(kvclient::KeyGen::kOutboxPrefix, kv.Key);
  // The key is checked before the value is decoded: ".../outbox/n1" or ".../outbox/n1/m1/extra" is
  // skipped whatever it holds.
  if (!parts) {
    io_.logger().WithField("key", kv.Key).Error("skipping outbox message with unexpected key");
    return std::nullopt;
  }
  proto::OutboxEvent ev;
  if (base::Error err = kvclient::Unmarshal(kv.Value, ev.Msg)) {
    io_.logger()
        .WithFields({{"error", err}, {"key", kv.Key}})
        .Error("failed to unmarshal outbox message from key");
    return std::nullopt;
  }
  ev.Id = std::move(parts->msg_id);
  ev.NodeId = std::move(parts->node_id);
  return ev;
}

std::unique_ptr<OutboxWatcher> NewOutboxWatcher(const base::Context& ctx,
                                                std::shared_ptr<keyvalue::Interface> client) {
  return std::make_unique<OutboxWatcher>(ctx, std::move(client));
}

}  // namespace korvel::mailbox
