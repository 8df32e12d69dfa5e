// The request protocol of the tool: Send loads the cluster state, completes the request (the
// filler), stamps it with the cluster's capabilities, checks it with the request rules and
// writes it into the local node's outbox; Wait waits until the master has consumed it and
// reads its effect back from the reloaded state. The tool never writes the cluster state.
// A sender belongs to one command's steps, run one after the other by the runner's task.
#pragma once

#include <functional>
#include <string>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/keyvalue/interface.h"
#include "pkg/korvel/globalstate/cluster.h"
#include "pkg/korvel/proto/outbox_message.h"

namespace korvel::commandline {

// Completes a request from the state Send has just loaded; its error ends Send unchanged.
using FillerFunc = std::function<base::Error(proto::OutboxMessage&, const globalstate::Cluster&)>;

inline constexpr base::Duration kRejoinPause = std::chrono::milliseconds(300);

class OutboxSender {
 public:
  // clock: the runner's; it times the pause between the leave and the join of a re-join.
  OutboxSender(proto::OutboxMessage msg, base::Clock& clock)
      : msg_(std::move(msg)), clock_(clock) {}

  OutboxSender& Fill(FillerFunc filler) {
    filler_ = std::move(filler);
    return *this;
  }
  // Refusals by the rules: 5 (node not registered), 14 (already registered, unless the node
  // left only locally: then a leave request, the pause and the join), 1 (the other rules).
  // The request's key is kept even when the write fails (it is empty then).
  base::Error Send(const base::Context& ctx, keyvalue::Interface& kv);
  // timeout <= 0: no limit. 15 on the time-out, 11 when the effect is missing, 2 when the
  // watch fails; the run's cancellation itself once the run has ended.
  base::Error Wait(const base::Context& ctx, keyvalue::Interface& kv, base::Duration timeout);

  const proto::OutboxMessage& Message() const { return msg_; }
  const std::string& Key() const { return key_; }

 private:
  base::Error Rejoin(const base::Context& ctx, keyvalue::Interface& kv,
                     const globalstate::Cluster& state);

  proto::OutboxMessage msg_;
  base::Clock& clock_;
  FillerFunc filler_;
  std::string key_;
};

inline OutboxSender NewOutboxSender(proto::OutboxMessage msg, base::Clock& clock) {
  return OutboxSender(std::move(msg), clock);
}

}  // namespace korvel::commandline
