// Loading and storing the cluster state, the record under "/ha/korvel/master/state" that only
// the cluster master writes and every other component reads (mostly to learn the cluster's
// capabilities before it writes something). Each load returns a fresh, independent Cluster;
// nothing is cached. A write carries an item-generation guard only when the Cluster's
// Generation is non-zero.
// Records go through the package logger (component "cluster_state") with the caller's parent
// fields. Stateless; callable from any task.
#pragma once

#include <string_view>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/keyvalue/interface.h"
#include "pkg/korvel/globalstate/cluster.h"

namespace korvel::cluster {

inline constexpr std::string_view kStateKey = "/ha/korvel/master/state";

// The stored state; the empty cluster (NewCluster) when no state or an empty value is
// stored. A store error is returned unchanged (it keeps its need-a-new-client mark).
base::Result<globalstate::Cluster> LoadState(const base::Context& ctx, keyvalue::Interface& kv);

// Encodes and puts the state; the encoding's or the put's error.
base::Error StoreState(const base::Context& ctx, keyvalue::Interface& kv,
                       const globalstate::Cluster& c);

// The encoded state as one item (guarded by Generation, no time-to-live) for a multi-key
// write together with other items.
base::Result<keyvalue::KeyValue> PrepareState(const globalstate::Cluster& c);

}  // namespace korvel::cluster
