// Resource list syncer: at random intervals enumerates this node's resources with the
// "enumerate" scripts, compares them with the node's list in the cluster state and, when
// they differ, sends a "resource_list" outbox message guarded by the node's resources
// version, so the master refuses it if the entry changed meanwhile. One task per syncer,
// started by construction; SetPeriod may be called from any task; Stop from the owner.
// Every failure is logged and ends only its cycle.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/keyvalue/interface.h"
#include "pkg/korvel/globalstate/node.h"
#include "pkg/korvel/proto/outbox_message.h"
#include "pkg/logging/logger.h"
#include "pkg/scripting/interface.h"

namespace korvel::resource_syncer {

class S {
 public:
  S(const base::Context& ctx, std::shared_ptr<keyvalue::Interface> client, base::Duration period,
    base::Clock& clock, scripting::Interface& scripts);
  ~S();

  // The new base interval; used from the next delay the task computes.
  void SetPeriod(base::Duration period);
  // Cancels the syncer (and a cycle in progress) and waits for its task.
  void Stop();

  // One report cycle's decision: the message to send, or none (logged why).
  std::optional<proto::OutboxMessage> makeReport();
  bool needReport(const globalstate::Node& node, const globalstate::ResourceMap& enumerated);

 private:
  void run();
  // Logs text with the delay, waits; false when the syncer's context ended first.
  bool wait(base::Duration d, const char* text);
  base::Duration randomMinutes();

  const std::shared_ptr<keyvalue::Interface> client_;
  base::Clock& clock_;
  scripting::Interface& scripts_;
  const logging::Entry log_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::mt19937_64 rng_;  // used by the task only

  std::mutex periodLock_;  // guards period_
  base::Duration period_;

  std::thread task_;
};

std::unique_ptr<S> NewWithClockAndScripts(const base::Context& ctx,
                                          std::shared_ptr<keyvalue::Interface> client,
                                          base::Duration period, base::Clock& clock,
                                          scripting::Interface& scripts);

}  // namespace korvel::resource_syncer
