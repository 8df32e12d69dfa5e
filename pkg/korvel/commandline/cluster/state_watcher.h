// StateWatcher: follows the cluster state record "/ha/korvel/master/state" for the tool's
// live views. It reads the record and watches it in one consistent step, then hands every
// state on an unbuffered channel: first the state read at start, then one per change (a
// deletion gives the empty cluster, as does an empty value). Values that do not decode are
// logged and skipped, so the reader keeps its previous state.
//
// Contract:
//  - Watch is called once; it fails when the read fails, and then nothing runs.
//  - nullopt on Chan() means the store watch failed; it is the last value sent. The channel
//    is closed when the task ends, after a failure or when the watcher's context ended.
//  - Every send waits for the reader or for the end of the context given to the watcher.
// Threads: the owner calls Watch; Chan, Done and Close may be used from any thread. Close
// (also run by the destructor) cancels the task and waits until it has ended.
#pragma once

#include <memory>
#include <optional>
#include <thread>

#include "pkg/base/chan.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/keyvalue/interface.h"
#include "pkg/korvel/globalstate/cluster.h"
#include "pkg/logging/logger.h"

namespace korvel::cluster {

// nullopt: the store watch failed.
using StateRef = std::optional<globalstate::Cluster>;

class StateWatcher {
 public:
  StateWatcher(const base::Context& ctx, std::shared_ptr<keyvalue::Interface> client);
  ~StateWatcher();
  StateWatcher(const StateWatcher&) = delete;
  StateWatcher& operator=(const StateWatcher&) = delete;

  base::Error Watch();
  base::Chan<StateRef> Chan() const { return states_; }
  // Closed once the task has ended; never for a watcher that did not start.
  base::Chan<base::Unit> Done() const { return stopped_; }
  void Close();

 private:
  void run(keyvalue::RangeResult initial, base::Chan<keyvalue::KeyWatchEvent> events);
  // The state a stored value stands for; nullopt (after an error record) when it does not
  // decode.
  std::optional<globalstate::Cluster> decode(const keyvalue::Bytes& value) const;
  bool send(StateRef s) { return states_.Send(ctx_, std::move(s)); }
  void stop();

  const std::shared_ptr<keyvalue::Interface> client_;
  const logging::Entry log_;
  const base::Chan<StateRef> states_{0};
  const base::Chan<base::Unit> stopped_{0};
  base::Context ctx_;
  base::CancelFunc cancel_;

  // Set by Watch before the task starts; then used by the task alone.
  std::unique_ptr<keyvalue::Watcher> keyWatcher_;
  std::jthread task_;
};

std::unique_ptr<StateWatcher> NewStateWatcher(const base::Context& ctx,
                                              std::shared_ptr<keyvalue::Interface> client);

}  // namespace korvel::cluster
