// Process-wide test hooks and counters of the storage-cluster stand-in: what no cluster
// owns (processes, message allocation, host id, local address, the log). Per-cluster
// hooks (wire tap, gate, faults, reply rewriting, paging) live on sim::Cluster.
// All calls are thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "sim/qel.h"

namespace korvel::sim {

struct Counters {
  int64_t processes = 0;    // allocated and not yet freed
  int64_t messages = 0;     // requests and replies not yet freed
  int64_t connections = 0;  // not yet destroyed
  int64_t clients = 0;      // metadata-server client objects not yet freed
  int64_t bugs = 0;         // qel_bug_at reports since the start (never reset)
  int64_t submitted = 0;    // mds_submit calls since the start
};
Counters GetCounters();

// The next n calls of each fail: qel_process_alloc_ (non-zero, no process),
// qel_process_start (non-zero, no thread), mds_client_alloc_msg (null).
void FailProcessAllocForTest(int n);
void FailProcessStartForTest(int n);
void FailMsgAllocForTest(int n);

// qel_load_host_id answers this id, or fails with rc; nullopt for both: read the file.
void SetHostIdForTest(std::optional<uint64_t> id, int rc = 0);
// qel_rpc_get_local_addr answers this address text ("host:port", "[v6]:port") or fails
// with rc; nullopt: the connection's own loopback address.
void SetLocalAddrForTest(std::optional<std::string> addr, int rc = 0);

// Emits a library log record from the process's loop thread (a library thread).
void EmitLogForTest(qel_process* proc, int level, std::string text);

// Runs inside every mds_client_alloc_msg, in library context, before it allocates.
void SetAllocHookForTest(std::function<void()> hook);

// Jobs queued on the process's loop in all, and a wait until n were.
uint64_t JobsPostedForTest(qel_process* proc);
void BlockUntilJobsForTest(qel_process* proc, uint64_t n);

// Clears every hook above (the counters stay).
void ResetHooksForTest();

}  // namespace korvel::sim
