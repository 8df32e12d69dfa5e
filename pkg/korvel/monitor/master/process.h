// Process: applies one outbox message to the master's copy of the cluster state. It is the
// whole of what a request, reply or report does to the state; what follows a message
// (broadcasts, inbox requests, scripts) is the master loop's.
//
// The caller holds the state's write lock (it runs Process inside State::Modify) and has
// checked the message with outbox::Validate and outbox::Require against the same copy and
// sender, so the payload is present and the nodes it addresses are registered; an
// addressed node that is missing all the same changes nothing. Process touches no store,
// runs no script, takes no lock and never blocks: it changes memory, logs and sets the
// node_crash_threshold gauge.
#pragma once

#include <string>

#include "pkg/base/clock.h"
#include "pkg/base/error.h"
#include "pkg/instrumentation/metrics.h"
#include "pkg/korvel/kvclient/codec.h"
#include "pkg/korvel/monitor/master/state.h"
#include "pkg/korvel/proto/outbox_message.h"
#include "pkg/logging/logger.h"

namespace korvel::master {

// The time stamps of suspend tokens and broken marks, and the gauge's metrics; null
// members take the system clock and the process-wide metrics.
struct ProcessSeams {
  base::Clock* clock = nullptr;
  instrumentation::Metrics* metrics = nullptr;
};

// The only errors, both before any change: "unknown message type %q" and "unknown
// resource operation type %q".
base::Error Process(const proto::OutboxMessage& msg, const std::string& sender, Cluster& c,
                    const logging::Entry& log, ProcessSeams seams = {});

// A record as its stored JSON text without the final newline, for log fields; the encoding
// error's text when it cannot be encoded.
template <kvclient::Record T>
std::string RecordText(const T& rec) {
  auto text = kvclient::EncodeJSON(rec);
  if (!text) return text.error().Text();
  if (!text->empty() && text->back() == '\n') text->pop_back();
  return std::move(*text);
}

}  // namespace korvel::master
