// Watcher: turns the heartbeat keys that the storage cluster's mount clients keep alive
// under "/ha/client" into liveness events, for the own node (Watch) or for all nodes
// (WatchAll). Per node it tracks the oldest live key as the primary and one newer key as
// the secondary, which takes over when the primary goes away.
//
// Contract:
//  - Made by NewWatcher; options (Instrument, WithoutInitialEvents, WithHeartbeatLocator)
//    are set before Watch/WatchAll, which is called once (a second call aborts with
//    "already started").
//  - A successful Watch/WatchAll starts one task that alone sends on Chan(), an unbuffered
//    channel: first one Ok event per node found at start (held back, though still counted
//    in the metrics, with WithoutInitialEvents), then the events of every change. Watch
//    sends {NotFound, own node} first when the own node has no key at start, whatever the
//    options. nullopt on the channel means the store watch failed; the channel is closed
//    when the task ends (after a cancellation, only closed).
//  - The task ends on Close, on the end of the caller's context, or after a watch failure;
//    Done() is closed once it has ended. Afterwards the cache is empty.
//  - Instrument: every event sent (or held back) updates node_online and
//    heartbeat_expirations_total, labelled with the node's host name from the cluster
//    state; the own-node NotFound of Watch is not counted.
// Threads: the owner calls the options and Watch/WatchAll; afterwards Chan(), Done(),
// GetCache, GetCacheEntry and Close may be used from any thread. Close waits for the task;
// it must not be called by the events consumer while it holds something the task needs.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/base/chan.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/heartbeat/event.h"
#include "pkg/heartbeat/locator.h"
#include "pkg/heartbeat/state.h"
#include "pkg/instrumentation/metrics.h"
#include "pkg/keyvalue/interface.h"
#include "pkg/logging/logger.h"

namespace korvel::heartbeat {

// nullopt: the store watch failed.
using EventRef = std::optional<Event>;

class Watcher {
 public:
  Watcher(const base::Context& ctx, std::shared_ptr<keyvalue::Interface> client);
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  Watcher& Instrument();
  // Instrument, counting in the given metrics instead of the process-wide ones.
  Watcher& InstrumentForTest(instrumentation::Metrics& metrics);
  Watcher& WithoutInitialEvents();
  Watcher& WithHeartbeatLocator(std::shared_ptr<const Locator> locator);

  // Follows the own node (GetNodeId of the client).
  base::Error Watch();
  // Follows every node under "/ha/client".
  base::Error WatchAll();

  base::Chan<EventRef> Chan() const { return events_; }
  // Closed when the watcher's task has ended; never for a watcher that did not start.
  base::Chan<base::Unit> Done() const { return stopped_; }

  // Copies of every node's entry; empty once the watcher has stopped.
  std::map<std::string, CacheEntry> GetCache() const;
  std::optional<CacheEntry> GetCacheEntry(std::string_view nodeId) const;

  // Cancels the watcher and waits until its task has ended (at once when it never started).
  void Close();

 private:
  base::Result<std::vector<Event>> init();
  base::Error start(bool ownNode, const std::string& ownNodeId);
  void run(std::vector<Event> initial, std::optional<std::string> ownNotFound);
  // Sends on the events channel; false when the watcher's context ended first.
  bool send(EventRef ev);
  void instrument(const Event& ev);
  std::vector<Event> processEvent(const keyvalue::KeyWatchEvent& ev);
  void processPut(const KeyIds& ids, const keyvalue::KeyValue& kv, std::vector<Event>& out);
  void processGone(const KeyIds& ids, const keyvalue::KeyValue& kv, bool expired,
                   std::vector<Event>& out);
  void stop();

  base::Context ctx_;
  base::CancelFunc cancel_;
  const base::Chan<base::Unit> stopped_{0};
  const base::Chan<EventRef> events_{0};

  // Set by the owner before the task starts; then read (and at its end reset) by the task
  // alone.
  std::shared_ptr<keyvalue::Interface> client_;
  std::unique_ptr<State> state_;
  std::unique_ptr<keyvalue::Watcher> keyWatcher_;
  base::Chan<keyvalue::KeyWatchEvent> keyEvents_;
  logging::Entry log_;
  bool instrument_ = false;
  instrumentation::Metrics* metrics_ = nullptr;
  bool noInitialEvents_ = false;
  std::shared_ptr<const Locator> locator_;
  std::jthread task_;

  mutable std::mutex mu_;  // guards cache_
  std::map<std::string, CacheEntry> cache_;
};

std::shared_ptr<Watcher> NewWatcher(const base::Context& ctx,
                                    std::shared_ptr<keyvalue::Interface> client);

// The package logger (component "heartbeat") of the tool's heartbeat listing.
const logging::Entry& PackageLogger();

}  // namespace korvel::heartbeat
