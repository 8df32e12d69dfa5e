// The system's metrics, in the namespace "korvel": one small operation per metric event.
// Metrics creates the eight families and registers them in a registry at construction; a
// registry that refuses one (a name registered twice) aborts the process, since that is a
// programming error. The free functions act on the process-wide Default(), registered in
// DefaultRegistry(), which the daemon serves on /metrics; tests make their own Metrics over
// their own registry.
//
// Every operation may be called from any task. Counters and the gauges whose series are
// never removed rely on the library's own synchronisation; the families whose series are
// removed are changed under one lock, because a removed series is freed and must not be
// touched by a concurrent setter. SetRegisteredResources is still not atomic for a scrape,
// which may see a partial list.
#pragma once

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace korvel::instrumentation {

class Metrics {
 public:
  explicit Metrics(std::shared_ptr<prometheus::Registry> registry);
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  void SetNodeOnline(std::string_view node_id, std::string_view hostname);
  void SetNodeOffline(std::string_view node_id, std::string_view hostname);
  // "none", "soft" and "hard" each set to 1 when equal to status byte for byte, else 0.
  void SetLockoutStatus(std::string_view status);
  void IncScriptExecution(std::string_view path, const base::Error& err);
  void IncKVRequests(std::string_view req, const base::Error& err);
  void IncHeartbeatExpirations(std::string_view node_id, std::string_view hostname);
  // Replaces every series: types are lower-cased; a type left out is no longer exposed.
  void SetRegisteredResources(const std::map<std::string, uint64_t>& counts);
  void SetNodeCrashThresholdStatus(std::string_view node_id, std::string_view hostname,
                                   uint64_t value);
  void ResetNodeCrashThresholdStatus(std::string_view node_id, std::string_view hostname);
  void SetNodeMaster();
  void UnsetNodeMaster();
  // UnsetNodeMaster, then removes every lockout_status and registered_resources series.
  void ResetMasterMetrics();

  const std::shared_ptr<prometheus::Registry>& Registry() const { return registry_; }

 private:
  const std::shared_ptr<prometheus::Registry> registry_;
  prometheus::Family<prometheus::Gauge>* is_master_;
  prometheus::Family<prometheus::Gauge>* node_online_;
  prometheus::Family<prometheus::Gauge>* lockout_status_;
  prometheus::Family<prometheus::Counter>* script_executions_;
  prometheus::Family<prometheus::Counter>* kvstore_requests_;
  prometheus::Family<prometheus::Counter>* heartbeat_expirations_;
  prometheus::Family<prometheus::Gauge>* registered_resources_;
  prometheus::Family<prometheus::Gauge>* node_crash_threshold_;
  prometheus::Gauge* is_master_gauge_;

  // Guards the series of lockout_status_, registered_resources_ and node_crash_threshold_,
  // and resource_types_ (the type labels registered_resources_ currently exposes).
  std::mutex removable_mu_;
  std::set<std::string> resource_types_;
};

// The process-wide registry, refusing a second registration of a name.
std::shared_ptr<prometheus::Registry> DefaultRegistry();
// The process-wide metrics, registered in DefaultRegistry() on first use.
Metrics& Default();

void SetNodeOnline(std::string_view node_id, std::string_view hostname);
void SetNodeOffline(std::string_view node_id, std::string_view hostname);
void SetLockoutStatus(std::string_view status);
void IncScriptExecution(std::string_view path, const base::Error& err);
void IncKVRequests(std::string_view req, const base::Error& err);
void IncHeartbeatExpirations(std::string_view node_id, std::string_view hostname);
void SetRegisteredResources(const std::map<std::string, uint64_t>& counts);
void SetNodeCrashThresholdStatus(std::string_view node_id, std::string_view hostname,
                                 uint64_t value);
void ResetNodeCrashThresholdStatus(std::string_view node_id, std::string_view hostname);
void SetNodeMaster();
void UnsetNodeMaster();
void ResetMasterMetrics();

}  // namespace korvel::instrumentation
