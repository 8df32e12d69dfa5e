/*
 * Writes a request to the master into the local node's outbox and later finds out what became of
 * it. Send prepares msg_ and stores the written key in key_; Wait watches that key for its
 * deletion, so Send must succeed first. Deletion only means that the request was consumed, so Wait
 * then loads the state anew and compares it with msg_. A join of a node that is still registered
 * goes through Rejoin, which writes a leave before it.
 */
#include "pkg/korvel/commandline/outbox_sender.h"

#include "pkg/base/select.h"
#include "pkg/base/text.h"
#include "pkg/korvel/commandline/clierror/clierror.h"
#include "pkg/korvel/commandline/node.h"
#include "pkg/korvel/kvclient/cluster/state.h"
#include "pkg/korvel/kvclient/mailbox/mailbox.h"
#include "pkg/korvel/localconf/config.h"
#include "pkg/korvel/proto/outbox/error.h"
#include "pkg/korvel/proto/outbox/expect.h"
#include "pkg/korvel/proto/outbox/require.h"

namespace korvel::commandline {

base::Error OutboxSender::Send(const base::Context& ctx, keyvalue::Interface& kv) {
  auto state = cluster::LoadState(ctx, kv);
  if (!state) return HandleKVError(state.error());
  if (filler_) {
    if (auto e = filler_(msg_, *state)) return e;
  }
  // Stamped after the filler and before the rules, so no value set earlier survives and Require
  // judges what will be written. With pr and basic in the cluster, a message made with xyz leaves
  // with basic and pr.
  msg_.Capabilities = proto::SupportedCapabilities().Intersection(state->Capabilities);
  const std::string local = kv.GetNodeId();
  if (auto e = outbox::Require(msg_, local, *state)) {
    const auto* rule = base::As<outbox::Error>(e);
    if (!rule) return e;
    switch (rule->Code()) {
      case outbox::kNodeNotRegistered:
        return clierror::NewError(5, rule->Text());
      case outbox::kNodeAlreadyRegistered:
        return Rejoin(ctx, kv, *state);
      default:
        return clierror::NewError(1, rule->Text());
    }
  }
  auto key = mailbox::PutOutbox(ctx, kv, msg_);
  // An empty key after a failed write makes a later Wait answer 11 instead of watching a key from
  // an earlier Send.
  key_ = key ? *key : "";
  return key ? nullptr : HandleKVError(key.error());
}

base::Error OutboxSender::Rejoin(const base::Context& ctx, keyvalue::Interface& kv,
                                 const globalstate::Cluster& state) {
  if (!msg_.Config) return clierror::NewError(1, "invalid service configuration");
  auto conf = msg_.Config->LoadLocalConfig();
  // A load failure answers 14 just like a named cluster, so a re-join needs a configuration that
  // loads and names none.
  if (!conf || !conf->Backend.ClusterId().empty()) {
    return clierror::NewError(14, "this node is already registered in cluster");
  }
  // Still registered although the local configuration names no cluster: the node left
  // locally. Leave first, then join again.
  proto::OutboxMessage leave{.Capabilities = msg_.Capabilities,
                             .Type = std::string(proto::kNodeLeave),
                             .Data = {.NodeLeave = proto::NodeLeave{kv.GetNodeId()}}};
  // The leave is checked against the same state before it is written, so a refusal here leaves the
  // outbox untouched.
  if (auto e = outbox::Require(leave, kv.GetNodeId(), state)) {
    return clierror::NewErrorf(14, "cannot re-join this node to cluster: {}", e);
  }
  if (auto k = mailbox::PutOutbox(ctx, kv, leave); !k) {
    return clierror::NewErrorf(14, "cannot re-join this node to cluster: {}", k.error());
  }
  // A cancelled pause returns the context's own error, and the join is not written.
  if (!base::SleepContext(ctx, kRejoinPause, clock_)) return ctx.Err();
  auto key = mailbox::PutOutbox(ctx, kv, msg_);
  key_ = key ? *key : "";
  return key ? nullptr : HandleKVError(key.error());
}

base::Error OutboxSender::Wait(const base::Context& ctx, keyvalue::Interface& kv,
                               base::Duration timeout) {
  if (key_.empty())
    return clierror::NewError(11, "a request must be sent before waiting for a reply");
  auto watcher = kv.NewWatcher(ctx);
  struct Closer {
    keyvalue::Watcher& w;
    ~Closer() { w.Close(); }
  } closer{*watcher};
  auto watch = watcher->GetAndWatch(key_);
  if (!watch) return HandleKVError(watch.error());
  // No value under the key means the request is already consumed, so the loop and its timer are
  // skipped.
  if (!watch->Result.Kvs.empty()) {
    std::unique_ptr<base::Timer> timer;
    if (timeout > base::Duration::zero()) timer = clock_.NewTimer(timeout);
    base::Chan<base::Time> fire = timer ? timer->C() : base::Chan<base::Time>();
    for (bool deleted = false; !deleted;) {
      base::Error err;
      base::Select()
          .Recv(fire,
                [&](std::optional<base::Time>) {
                  err = clierror::NewErrorf(
                      15,
                      "{} timeout elapsed while waiting for a response from the korvel master "
                      "instance",
                      base::FormatDuration(timeout));
                })
          // An interrupt is reported as such, not as the watch it ends.
          .Done(ctx, [&] { err = ctx.Err(); })
          .Recv(watch->Events,
                [&](std::optional<keyvalue::KeyWatchEvent> ev) {
                  // An ended run can also end the watch, and Select may pick this branch; asking
                  // ctx first keeps the interrupt from being reported as code 2.
                  if (ctx.Err()) {
                    err = ctx.Err();
                  } else if (!ev) {
                    err = clierror::NewErrorf(2, "failed to watch key {}: {}", base::Quote(key_),
                                              "watch ended");
                  } else if (ev->Type == keyvalue::KeyDeleted) {
                    deleted = true;
                  } else if (ev->Type == keyvalue::WatchError) {
                    err = clierror::NewErrorf(2, "failed to watch key {}: {}", base::Quote(key_),
                                              ev->Error);
                  }
                  // KeyPut and KeyExpired: keep waiting.
                })
          .Wait();
      if (err) return err;
    }
  }
  auto state = cluster::LoadState(ctx, kv);
  if (!state) return HandleKVError(state.error());
  // After a leave of n2, for example, success needs n2 to be gone from the reloaded nodes; a
  // request deleted without that effect ends in 11.
  if (outbox::Expect(msg_, kv.GetNodeId(), *state)) return nullptr;
  return clierror::NewError(11, "request was rejected by the master instance of korvel");
}

}  // namespace korvel::commandline
