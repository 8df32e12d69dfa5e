// Monitor: keeps the current cluster-wide configuration of a running daemon and tells
// subscribers which parameters changed. Start resets the values to the defaults, reads the
// record at "/ha/korvel/config" and watches it from that read on; every decodable record
// with supported capabilities becomes the current values, and each subscriber receives the
// changed parameters it asked for. Deleting the record changes nothing until the next
// Start; a failed watch ends the monitor's task silently (Value keeps the last values).
// Subscriptions survive Stop and Start.
// Threads: Start and Stop are called by the owner, one at a time. Subscribe, Unsubscribe
// and Value may be called from any thread. A subscriber keeps reading its channel until it
// unsubscribes; a slow one delays only its own deliveries (see subscriber.h).
#pragma once

#include <memory>
#include <vector>

#include "pkg/base/chan.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/keyvalue/interface.h"
#include "pkg/korvel/globalconf/event.h"
#include "pkg/korvel/globalconf/param.h"
#include "pkg/korvel/globalconf/value.h"

namespace korvel::globalconf {

// The key of the stored cluster-wide configuration.
inline constexpr std::string_view kConfigKey = "/ha/korvel/config";

class Monitor {
 public:
  virtual ~Monitor() = default;
  // Loads the record and starts watching it; on an error nothing runs (no Stop needed).
  virtual base::Error Start(const base::Context& ctx,
                            std::shared_ptr<keyvalue::Interface> client) = 0;
  // Ends the watching and waits for it.
  virtual void Stop() = 0;
  // A new channel of capacity 1 receiving the changes of the listed parameters (all of
  // them for an empty list).
  virtual base::Chan<Event> Subscribe(std::vector<Param> params = {}) = 0;
  // Removes the subscription and closes its channel; an unknown channel is ignored.
  virtual void Unsubscribe(const base::Chan<Event>& ch) = 0;
  // The current value of one parameter; empty for a number outside 0 to 8.
  virtual globalconf::Value Value(Param p) = 0;
};

// A monitor holding the defaults, not started.
std::unique_ptr<Monitor> NewMonitor();

}  // namespace korvel::globalconf
