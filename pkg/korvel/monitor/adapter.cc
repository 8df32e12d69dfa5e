/*
 * Builds requests from plain callbacks, and swaps an unwanted request for one that just logs.
 */
#include "pkg/korvel/monitor/adapter.h"

namespace korvel::monitor {

std::unique_ptr<request> newErrorlessAdapter(std::function<void()> f) {
  return std::make_unique<adapter>([f = std::move(f)]() -> base::Error {
    f();
    return nullptr;
  });
}

base::Error extraAdapter::coredump() {
  if (auto* step = dynamic_cast<coredumpStep*>(req_.get())) return step->coredump();
  return nullptr;
}

std::unique_ptr<request> newDrop(const logging::Entry& log, std::unique_ptr<request> replaced,
                                 const std::string& msg_id) {
  // Released here, not in Do. A null request or one without a drop step fails the cast and is
  // simply destroyed on return.
  if (auto* e = dynamic_cast<extra*>(replaced.get())) e->drop();
  return newErrorlessAdapter([log, msg_id] {
    log.WithField("event_id", msg_id).Warn("delete initial event, received before reboot request");
  });
}

}  // namespace korvel::monitor
