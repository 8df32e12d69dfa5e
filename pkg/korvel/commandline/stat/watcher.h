// Watcher: the feed of the live statistics screen. It builds an AggregatedState from one
// read of the heartbeat keys, the cluster state and the leader, then follows all three
// (a heartbeat watcher over every node, a StateWatcher and a metadata-server member watcher)
// and builds a new value after every change that concerns the view.
//
// Contract:
//  - Watch starts the one task and returns the outgoing queue given to the constructor; it
//    is called once and never fails: every failure (a first read, a watcher that cannot
//    start or that fails later) sends nullopt, which is the last value.
//  - Every send waits until the value is in the queue or the feed's context ends; after
//    each value taken into the queue the `queued` hook runs on the feed's task, so a reader
//    that sleeps outside the channel (a poll loop) can be woken. No value is dropped: when
//    the reader is slow the feed stops reading its inputs and their watchers wait in turn.
//  - On every way out the task cancels its context (ending the watchers it started, which
//    it closes) and then closes Done().
// Threads: the owner calls Watch; Done and Close may be used from any thread. Close (also
// run by the destructor) cancels the feed and waits for its task.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "pkg/base/chan.h"
#include "pkg/base/context.h"
#include "pkg/heartbeat/event.h"
#include "pkg/keyvalue/interface.h"
#include "pkg/korvel/commandline/stat/aggregated_state.h"
#include "pkg/korvel/globalstate/cluster.h"
#include "pkg/logging/logger.h"

namespace korvel::stat {

// nullopt: the feed failed.
using StateValue = std::optional<AggregatedState>;

class Watcher {
 public:
  Watcher(const base::Context& ctx, std::shared_ptr<keyvalue::Interface> client,
          base::Chan<StateValue> out, std::function<void()> queued = {});
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  base::Chan<StateValue> Watch();
  base::Chan<base::Unit> Done() const { return stopped_; }
  void Close();

 private:
  void run();
  void follow();
  // Sends the value built from the last inputs; false when the context ended first.
  bool sendState();
  bool send(StateValue v);

  const std::shared_ptr<keyvalue::Interface> client_;
  const base::Chan<StateValue> out_;
  const std::function<void()> queued_;
  const base::Chan<base::Unit> stopped_{0};
  const logging::Entry log_;
  base::Context ctx_;
  base::CancelFunc cancel_;

  // The inputs of the last value built; used by the task alone.
  std::map<std::string, heartbeat::Status> heartbeats_;
  globalstate::Cluster state_;
  std::string master_;  // empty until known
  std::jthread task_;
};

}  // namespace korvel::stat
