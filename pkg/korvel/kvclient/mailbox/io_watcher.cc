/*
 * Runs one store watch per watcher and hands its items to the sink. watch() reads the existing
 * items and starts the task; from then on the task receives store events, passes puts through
 * itemRule and sends what is left on the sink's channel. Existing items take the same rule, either
 * on the caller's thread or, when streamed, at the start of the task. Every way out of the task's
 * loop leads through the same cleanup in run().
 */
#include "pkg/korvel/kvclient/mailbox/io_watcher.h"

#include <cstdlib>
#include <utility>

#include "pkg/base/select.h"
#include "pkg/logging/component.h"

namespace korvel::mailbox {
namespace {

// Tells a stop from a failure: these two errors close the channel without a failure event.
bool IsContextEnd(const base::Error& err) {
  return base::Is(err, base::Canceled) || base::Is(err, base::DeadlineExceeded);
}

}  // namespace

void ioWatcherOps::apply(const WatchOptions& opts) {
  for (const auto& o : opts) o(*this);
}

WatchOption WithAll() {
  return [](ioWatcherOps& o) { o.all = true; };
}
WatchOption WithDeleteTrimmedMessages() {
  return [](ioWatcherOps& o) { o.deleteTrimmed = true; };
}
WatchOption WithStreamInitialMessages() {
  return [](ioWatcherOps& o) { o.streamInitial = true; };
}

ioWatcher::ioWatcher(const base::Context& ctx, std::shared_ptr<keyvalue::Interface> client,
                     std::string_view component, std::string_view root, eventSink& sink)
    : client_(std::move(client)),
      root_(root),
      sink_(sink),
      logger_(logging::NewComponentWithInitMsg(component, this, ctx)) {
  // The derived context lets close() end this watcher alone, while an end of the caller's context
  // still reaches the task.
  auto [c, cancel] = base::WithCancel(ctx);
  ctx_ = logging::NewChildContext(c, logger_);
  cancel_ = std::move(cancel);
}

ioWatcher::~ioWatcher() { stopTask(); }

base::Error ioWatcher::watch(const WatchOptions& opts, const itemSink& collect) {
  if (watcher_) std::abort();  // one Watch per watcher: a caller's programming error
  ops_.apply(opts);
  // The single-node prefix has no trailing slash, so it relies on ids of equal length: "a1" would
  // also match the keys of "a10".
  const std::string prefix = ops_.all ? root_ : root_ + "/" + client_->GetNodeId();
  watcher_ = client_->NewWatcher(ctx_);
  logger_ = logger_.WithField("prefix", prefix);

  auto got = watcher_->GetAndWatch(prefix, {keyvalue::WithPrefix()});
  if (!got) {
    logger_.WithError(got.error()).Error("cannot get initial state");
    watcher_->Close();
    sink_.closeChannel();
    return got.error();
  }
  // Both the collected and the streamed path walk this vector front to back, so sorting here fixes
  // the delivery order for both.
  got->Result.Sort();
  std::vector<keyvalue::KeyValue> existing = std::move(got->Result.Kvs);

  logger_.Debug("start");
  if (ops_.streamInitial) {
    task_ = std::jthread([this, items = std::move(existing), ev = got->Events]() mutable {
      run(std::move(items), ev);
    });
    return nullptr;
  }
  // The task starts before the existing messages are collected. A message put meanwhile waits in
  // the unbuffered send until the caller reads the channel, so it cannot get into the returned
  // vector.
  task_ = std::jthread([this, ev = got->Events] { run({}, ev); });
  for (const auto& kv : existing) {
    if (base::Error err = itemRule(kv, collect)) {
      // The task must not outlive a failed Watch: the caller will not Close it.
      close();
      return err;
    }
  }
  return nullptr;
}

void ioWatcher::close() {
  stopTask();
  sink_.closeChannel();  // also when no task ever ran
}

void ioWatcher::stopTask() {
  // Cancel comes before the join: the task may be blocked in a send or in the select, and both
  // give up only through ctx_ if nobody reads and no event arrives.
  cancel_();
  if (task_.joinable()) task_.join();
}

// An empty value marks a trimmed message, which never reaches the sink. It is skipped with
// success, or deleted if asked for, and then a failed delete is the caller's error.
base::Error ioWatcher::itemRule(const keyvalue::KeyValue& kv, const itemSink& sink) {
  if (!kv.Value.empty()) return sink(kv);
  if (!ops_.deleteTrimmed) return nullptr;
  logger_.WithField("key", kv.Key).Debug("deleting trimmed message");
  return client_->Delete(ctx_, kv.Key);
}

void ioWatcher::failUnlessCanceled(const base::Error& err) {
  if (!IsContextEnd(err)) sink_.sendFailure(ctx_);
}

void ioWatcher::run(std::vector<keyvalue::KeyValue> initial,
                    base::Chan<keyvalue::KeyWatchEvent> events) {
  runLoop(std::move(initial), std::move(events));
  // The cleanup order matters to readers: by the time they see the channel closed, the store watch
  // has been closed too.
  cancel_();
  watcher_->Close();
  logger_.Debug("stop");
  sink_.closeChannel();
}

void ioWatcher::runLoop(std::vector<keyvalue::KeyValue> initial,
                        base::Chan<keyvalue::KeyWatchEvent> events) {
  const itemSink send = [this](const keyvalue::KeyValue& kv) { return sink_.send(ctx_, kv); };
  // The initial items are all sent before the first event is received, so a later put cannot
  // overtake them.
  for (const auto& kv : initial) {
    if (base::Error err = itemRule(kv, send)) return failUnlessCanceled(err);
  }
  for (;;) {
    bool ended = false;
    std::optional<keyvalue::KeyWatchEvent> ev;
    base::Select()
        .Done(ctx_, [&] { ended = true; })
        .Recv(events, [&](std::optional<keyvalue::KeyWatchEvent> e) { ev = std::move(e); })
        .Wait();
    // A store watch whose channel closes has ended without a word: nothing more will come.
    if (ended || !ev) return;
    logger_
        .WithFields(
            {{"key", ev->KV ? ev->KV->Key : std::string()}, {"event", keyvalue::Text(ev->Type)}})
        .Debug("received event for a key");
    switch (ev->Type) {
      case keyvalue::KeyPut:
        if (!ev->KV) break;
        if (base::Error err = itemRule(*ev->KV, send)) return failUnlessCanceled(err);
        break;
      case keyvalue::WatchError:
        if (!ev->Error) return;
        if (IsContextEnd(ev->Error)) {
          logger_.Debug("exiting since backend watcher is cancelled");
          return;
        }
        sink_.sendFailure(ctx_);
        return;
      default:  // deletions and expiries: a handled message leaving its mailbox
        break;
    }
  }
}

}  // namespace korvel::mailbox
