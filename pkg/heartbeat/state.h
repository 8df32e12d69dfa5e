// State: the heartbeat watcher's copy of the cluster state, kept only to find node host
// names for the liveness metrics. A node that the copy lacks makes ReadNode reload the whole
// state once. Thread-safe: Load takes the write lock, ReadNode the read lock (and calls its
// callback under it, so the callback must not call back into the State).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string_view>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/keyvalue/interface.h"
#include "pkg/korvel/globalstate/cluster.h"

namespace korvel::heartbeat {

class State {
 public:
  explicit State(std::shared_ptr<keyvalue::Interface> client) : client_(std::move(client)) {}

  // Reads the cluster state; on error keeps the old copy and returns the error unchanged.
  base::Error Load(const base::Context& ctx);
  // Calls fn with the node when the copy has it, reloading once when it does not; false
  // when the node is not found (or the reload failed).
  bool ReadNode(const base::Context& ctx, std::string_view nodeId,
                const std::function<void(const globalstate::Node&)>& fn);

 private:
  bool find(std::string_view nodeId, const std::function<void(const globalstate::Node&)>& fn);

  const std::shared_ptr<keyvalue::Interface> client_;

  std::shared_mutex mu_;                         // guards cluster_
  std::optional<globalstate::Cluster> cluster_;  // absent until loaded
};

}  // namespace korvel::heartbeat
