// OutboxWatcher: the outbox counterpart of InboxWatcher (see inbox_watcher.h for the
// contract of Watch, Chan and Close). Each event names its sender: the node whose outbox
// directory holds the message. A key under the outbox tree that is not exactly
// "<node>/<msgid>" below it is logged and skipped, never credited to a wrong sender.
// The cluster master watches every outbox (WithAll) with WithStreamInitialMessages and
// WithDeleteTrimmedMessages.
//
// Threads: Watch is called once, Close by the owner; Chan may be read from any thread.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "pkg/base/chan.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/keyvalue/interface.h"
#include "pkg/korvel/kvclient/mailbox/io_watcher.h"
#include "pkg/korvel/kvclient/mailbox/watch_options.h"
#include "pkg/korvel/proto/outbox_message.h"

namespace korvel::mailbox {

class OutboxWatcher : private channelSink<proto::OutboxEvent> {
 public:
  OutboxWatcher(const base::Context& ctx, std::shared_ptr<keyvalue::Interface> client);
  ~OutboxWatcher() override;

  base::Result<std::vector<proto::OutboxEvent>> Watch(const WatchOptions& opts = {});
  base::Chan<std::optional<proto::OutboxEvent>> Chan() const { return ch_; }
  void Close();

 private:
  std::optional<proto::OutboxEvent> makeEvent(const keyvalue::KeyValue& kv) override;

  ioWatcher io_;
};

std::unique_ptr<OutboxWatcher> NewOutboxWatcher(const base::Context& ctx,
                                                std::shared_ptr<keyvalue::Interface> client);

}  // namespace korvel::mailbox
