/*
 * Hands the latest client and heartbeat watcher to a factory under one mutex, so a Build cannot
 * meet a half-made replacement of either.
 */
#include "pkg/korvel/monitor/master_loop.h"

#include "pkg/korvel/monitor/master_messages.h"

namespace korvel::monitor {
masterLoopBuilder::masterLoopBuilder(MasterLoopFactory factory)
    : factory_(factory ? std::move(factory)
                       : MasterLoopFactory([](std::shared_ptr<keyvalue::Interface> client,
                                              std::shared_ptr<heartbeat::Watcher> hb) {
                           return NewMasterLoop(std::move(client), std::move(hb),
                                                scripting::Default());
                         })) {}

std::unique_ptr<loop::Loop> masterLoopBuilder::Build() {
  std::lock_guard<std::mutex> l(mu_);
  // The factory runs with mu_ held, so it must not call back into the builder. Between the two
  // setters a Build gets one new and one old object.
  return factory_(client_, hbWatcher_);
}

void masterLoopBuilder::SetClient(std::shared_ptr<keyvalue::Interface> client) {
  std::lock_guard<std::mutex> l(mu_);
  client_ = std::move(client);
}

void masterLoopBuilder::SetHeartbeatWatcher(std::shared_ptr<heartbeat::Watcher> hb) {
  std::lock_guard<std::mutex> l(mu_);
  hbWatcher_ = std::move(hb);
}

}  // namespace korvel::monitor
