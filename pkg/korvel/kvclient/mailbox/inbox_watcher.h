// InboxWatcher: turns a node's inbox (or, with WithAll, every inbox) into a stream of decoded
// messages. Watch reads the existing messages in ascending item generation and returns them
// (or, with WithStreamInitialMessages, sends them first), then a task sends every message
// put afterwards. A trimmed (emptied) message is never delivered; with
// WithDeleteTrimmedMessages it is deleted. A message that does not decode is logged and
// skipped; it stays in the store.
//
// Chan() carries one event per message; an absent value is the failure event (the store
// watch failed, or a trimmed message could not be deleted), after which the channel is
// closed; after a cancellation the channel is only closed. Consumers check their own
// context first (a clean stop is no failure), then treat a closed channel like the failure
// event. The channel has no buffer: a consumer that stops reading must Close the watcher
// (or end the construction context) to release the task.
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
#include "pkg/korvel/proto/inbox_message.h"

namespace korvel::mailbox {

class InboxWatcher : private channelSink<proto::InboxEvent> {
 public:
  // Watches nothing until Watch.
  InboxWatcher(const base::Context& ctx, std::shared_ptr<keyvalue::Interface> client);
  ~InboxWatcher() override;

  // The existing messages in generation order (empty with WithStreamInitialMessages), or the
  // error of the initial read or of deleting a trimmed message; after an error no task runs.
  base::Result<std::vector<proto::InboxEvent>> Watch(const WatchOptions& opts = {});
  base::Chan<std::optional<proto::InboxEvent>> Chan() const { return ch_; }
  // Cancels the watch and waits until its task has ended.
  void Close();

 private:
  std::optional<proto::InboxEvent> makeEvent(const keyvalue::KeyValue& kv) override;

  ioWatcher io_;
};

std::unique_ptr<InboxWatcher> NewInboxWatcher(const base::Context& ctx,
                                              std::shared_ptr<keyvalue::Interface> client);

}  // namespace korvel::mailbox
