// The machinery shared by the inbox and the outbox watcher: one task that reads the store's
// prefix watch and forwards each message over an unbuffered channel; the concrete watcher
// only decodes items into its events. Internal to the mailbox package.
//
// Contract of the channel: values are events; an absent value (nullopt) is the failure
// event, sent once when the store watch fails (or a trimmed message cannot be deleted),
// after which the channel is closed. After a cancellation the channel is only closed.
// A trimmed (emptied) message is never delivered.
//
// Threads: the task alone reads the store watch and alone sends on the channel. watch() and
// close() belong to the owner's thread; close() cancels and joins the task. No locks.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/base/chan.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/keyvalue/interface.h"
#include "pkg/korvel/kvclient/mailbox/watch_options.h"
#include "pkg/logging/logger.h"

namespace korvel::mailbox {

// Where the item rule hands a message that is not trimmed.
using itemSink = std::function<base::Error(const keyvalue::KeyValue&)>;

// The concrete watcher's half.
class eventSink {
 public:
  virtual ~eventSink() = default;
  // Decodes kv and sends its event, waiting for the consumer. An item that does not decode
  // is logged and dropped with success; the context's error when it ended first.
  virtual base::Error send(const base::Context& ctx, const keyvalue::KeyValue& kv) = 0;
  // Sends the failure event, waiting for the consumer or the end of ctx.
  virtual void sendFailure(const base::Context& ctx) = 0;
  virtual void closeChannel() = 0;
};

class ioWatcher {
 public:
  // root: the mailbox tree ("/ha/korvel/members/inbox" or ".../outbox"). sink must outlive
  // this watcher.
  ioWatcher(const base::Context& ctx, std::shared_ptr<keyvalue::Interface> client,
            std::string_view component, std::string_view root, eventSink& sink);
  // Stops the task; the sink (the owning watcher) closes the channel itself.
  ~ioWatcher();
  ioWatcher(const ioWatcher&) = delete;
  ioWatcher& operator=(const ioWatcher&) = delete;

  // Reads the existing messages and starts the task. Without WithStreamInitialMessages each
  // existing message goes through `collect` in generation order; with it the task sends
  // them. On failure no task is left running and the channel is closed.
  base::Error watch(const WatchOptions& opts, const itemSink& collect);
  // Cancels the watcher's context and waits until the task has ended. Idempotent.
  void close();

  // Carries `prefix` once watch() has started.
  const logging::Entry& logger() const { return logger_; }

 private:
  void stopTask();
  base::Error itemRule(const keyvalue::KeyValue& kv, const itemSink& sink);
  void run(std::vector<keyvalue::KeyValue> initial, base::Chan<keyvalue::KeyWatchEvent> events);
  void runLoop(std::vector<keyvalue::KeyValue> initial, base::Chan<keyvalue::KeyWatchEvent> events);
  // Ends the task after an item-rule error: silently for the end of the context, with the
  // failure event otherwise.
  void failUnlessCanceled(const base::Error& err);

  const std::shared_ptr<keyvalue::Interface> client_;
  const std::string root_;
  eventSink& sink_;
  base::Context ctx_;  // a child of the construction context, naming this watcher as parent
  base::CancelFunc cancel_;
  // Set by watch() before the task starts, constant afterwards.
  logging::Entry logger_;
  ioWatcherOps ops_;
  std::unique_ptr<keyvalue::Watcher> watcher_;  // the store watch; closed by the task
  std::jthread task_;
};

// The channel side shared by both watchers: Event is InboxEvent or OutboxEvent.
template <typename Event>
class channelSink : public eventSink {
 public:
  base::Error send(const base::Context& ctx, const keyvalue::KeyValue& kv) override {
    std::optional<Event> ev = makeEvent(kv);
    if (!ev) return nullptr;
    if (ch_.Send(ctx, std::move(ev))) return nullptr;
    return ctx.Err() ? ctx.Err() : base::Canceled;
  }
  void sendFailure(const base::Context& ctx) override { ch_.Send(ctx, std::nullopt); }
  void closeChannel() override { ch_.Close(); }

 protected:
  // The event of a stored message, or absent (logged) for one that cannot be delivered.
  virtual std::optional<Event> makeEvent(const keyvalue::KeyValue& kv) = 0;

  // The collector of the existing messages that Watch returns.
  itemSink collector(std::vector<Event>& out) {
    return [this, &out](const keyvalue::KeyValue& kv) -> base::Error {
      if (auto ev = makeEvent(kv)) out.push_back(std::move(*ev));
      return nullptr;
    };
  }

  const base::Chan<std::optional<Event>> ch_{0};
};

}  // namespace korvel::mailbox
