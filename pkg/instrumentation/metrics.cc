/*
 * Creates the metric families in one Prometheus registry and turns each reported event into a
 * change of labelled series. A setter builds its labels, looks up the series, which is made on
 * first use, and then sets or increments it. Families whose series can also be removed go through
 * removable_mu_ from lookup to change. The free functions at the end forward to one process-wide
 * instance that the first call builds.
 */
#include "pkg/instrumentation/metrics.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <initializer_list>
#include <utility>

#include "pkg/base/text.h"

namespace korvel::instrumentation {
namespace {

using prometheus::Counter;
using prometheus::Family;
using prometheus::Gauge;
using prometheus::Labels;

// SetLockoutStatus and ResetMasterMetrics both walk this list, so a status added here is exposed
// and removed alike.
constexpr std::string_view kLockoutStatuses[] = {"none", "soft", "hard"};

// Being noreturn, it lets Register and Series end in a catch block without a return value.
[[noreturn]] void Abort(std::string_view what, std::string_view name, const std::exception& e) {
  fmt::print(stderr, "instrumentation: {} {}: {}\n", what, name, e.what());
  std::abort();
}

// T picks the builder: Gauge makes a gauge, any other type a counter. The name is given without
// its prefix, so is_master becomes korvel_is_master. The family belongs to the registry, and the
// returned pointer is valid as long as the registry lives.
template <typename T>
Family<T>* Register(prometheus::Registry& r, std::string_view name, std::string_view help) {
  std::string full = fmt::format("korvel_{}", name);
  try {
    if constexpr (std::is_same_v<T, Gauge>) {
      return &prometheus::BuildGauge().Name(full).Help(std::string(help)).Register(r);
    } else {
      return &prometheus::BuildCounter().Name(full).Help(std::string(help)).Register(r);
    }
  } catch (const std::exception& e) {
    Abort("cannot register metric", full, e);
  }
}

// Label values reach the exposition as valid UTF-8 whatever the error text or file name.
Labels MakeLabels(std::initializer_list<std::pair<const char*, std::string_view>> kv) {
  Labels l;
  for (const auto& [k, v] : kv) l.emplace(k, base::ToValidUTF8(v));
  return l;
}

// The series of f with labels l, made on first use.
template <typename T>
T& Series(Family<T>& f, const Labels& l) {
  // Add returns the existing series when the labels are already known, so a repeated call goes on
  // from the current value.
  try {
    return f.Add(l);
  } catch (const std::exception& e) {  // only invalid label names: ours are fixed
    Abort("invalid labels for metric", f.GetName(), e);
  }
}

// Remove frees the series, so callers hold removable_mu_ from the check to the removal. The check
// comes first because Series would otherwise create the series just to remove it.
template <typename T>
void RemoveSeries(Family<T>& f, const Labels& l) {
  if (f.Has(l)) f.Remove(&Series(f, l));
}

// A null error becomes "ok". Every distinct error text makes a series of its own.
std::string ErrLabel(const base::Error& err) { return err ? err.Text() : std::string("ok"); }

// Both values identify the series: the same node under another host name is a second series, and
// the first one stays.
Labels NodeLabels(std::string_view node_id, std::string_view hostname) {
  return MakeLabels({{"client_node", node_id}, {"hostname", hostname}});
}

}  // namespace

Metrics::Metrics(std::shared_ptr<prometheus::Registry> registry) : registry_(std::move(registry)) {
  // Register either returns a family or aborts, so none of the pointers set below can be null.
  auto& r = *registry_;
  // The registration order, which is not the order of the table the families come from.
  is_master_ =
      Register<Gauge>(r, "is_master", "Set to 1 when running in master node, 0 - otherwise.");
  node_online_ = Register<Gauge>(
      r, "node_online", "Set to 1 if the node is online (i.e. storage is mounted), 0 - otherwise.");
  script_executions_ =
      Register<Counter>(r, "script_executions_total", "Total amount of script executions.");
  kvstore_requests_ =
      Register<Counter>(r, "kvstore_requests_total", "Total amount of kvstore requests.");
  heartbeat_expirations_ = Register<Counter>(
      r, "heartbeat_expirations_total",
      "Total amount of heartbeat keys expiration events, seen on the current node.");
  lockout_status_ = Register<Gauge>(
      r, "lockout_status",
      "Current HA cluster lockout status is set to 1, other possible statuses are set to 0.");
  registered_resources_ = Register<Gauge>(r, "registered_resources",
                                          "The amount of resources, registered in the HA cluster.");
  node_crash_threshold_ = Register<Gauge>(
      r, "node_crash_threshold",
      "Set to 1 if NODE_CRASH_PER_HOUR_THRESHOLD is reached for the node, 0 - otherwise.");
  // A gauge without labels is exposed (as 0) from the start.
  is_master_gauge_ = &Series(*is_master_, {});
}

void Metrics::SetNodeOnline(std::string_view node_id, std::string_view hostname) {
  Series(*node_online_, NodeLabels(node_id, hostname)).Set(1);
}

void Metrics::SetNodeOffline(std::string_view node_id, std::string_view hostname) {
  Series(*node_online_, NodeLabels(node_id, hostname)).Set(0);
}

void Metrics::SetLockoutStatus(std::string_view status) {
  // Held over the whole loop, so ResetMasterMetrics cannot free a series between its lookup and
  // its Set.
  std::lock_guard<std::mutex> l(removable_mu_);
  for (auto s : kLockoutStatuses) {
    Series(*lockout_status_, MakeLabels({{"status", s}})).Set(s == status ? 1 : 0);
  }
}

void Metrics::IncScriptExecution(std::string_view path, const base::Error& err) {
  // The script's path is exposed under the label "type".
  Series(*script_executions_, MakeLabels({{"type", path}, {"err", ErrLabel(err)}})).Increment();
}

void Metrics::IncKVRequests(std::string_view req, const base::Error& err) {
  Series(*kvstore_requests_, MakeLabels({{"req", req}, {"err", ErrLabel(err)}})).Increment();
}

void Metrics::IncHeartbeatExpirations(std::string_view node_id, std::string_view hostname) {
  Series(*heartbeat_expirations_, NodeLabels(node_id, hostname)).Increment();
}

void Metrics::SetRegisteredResources(const std::map<std::string, uint64_t>& counts) {
  std::lock_guard<std::mutex> l(removable_mu_);
  // The recorded names are already valid UTF-8 and lower case, so they serve as labels without
  // MakeLabels.
  for (const auto& t : resource_types_) RemoveSeries(*registered_resources_, {{"type", t}});
  resource_types_.clear();
  for (const auto& [type, count] : counts) {
    // Converted once and used both as label and as record; the two must be the same bytes, or the
    // next call would not find the series to remove.
    std::string t = base::ToValidUTF8(base::ToLower(type));
    // A gauge holds a double, which is exact for whole numbers up to 2 to the power of 53.
    Series(*registered_resources_, {{"type", t}}).Set(static_cast<double>(count));
    // Comes last because the move leaves t without its text.
    resource_types_.insert(std::move(t));
  }
}

// The value is exposed as given. The lock is needed because ResetNodeCrashThresholdStatus may free
// the same series.
void Metrics::SetNodeCrashThresholdStatus(std::string_view node_id, std::string_view hostname,
                                          uint64_t value) {
  std::lock_guard<std::mutex> l(removable_mu_);
  Series(*node_crash_threshold_, NodeLabels(node_id, hostname)).Set(static_cast<double>(value));
}

// Takes effect only with the node id and host name used when setting; for an unknown pair nothing
// happens.
void Metrics::ResetNodeCrashThresholdStatus(std::string_view node_id, std::string_view hostname) {
  std::lock_guard<std::mutex> l(removable_mu_);
  RemoveSeries(*node_crash_threshold_, NodeLabels(node_id, hostname));
}

// Works without the lock, because the is_master series is made in the constructor and never
// removed.
void Metrics::SetNodeMaster() { is_master_gauge_->Set(1); }

void Metrics::UnsetNodeMaster() { is_master_gauge_->Set(0); }

void Metrics::ResetMasterMetrics() {
  UnsetNodeMaster();
  std::lock_guard<std::mutex> l(removable_mu_);
  // Removed rather than set to 0, so a node that is no longer master exposes no lockout status at
  // all.
  for (auto s : kLockoutStatuses) RemoveSeries(*lockout_status_, MakeLabels({{"status", s}}));
  for (const auto& t : resource_types_) RemoveSeries(*registered_resources_, {{"type", t}});
  resource_types_.clear();
}

std::shared_ptr<prometheus::Registry> DefaultRegistry() {
  // With Throw, a second registration of a name raises an exception, which Register turns into an
  // abort.
  static const auto r =
      std::make_shared<prometheus::Registry>(prometheus::Registry::InsertBehavior::Throw);
  return r;
}

Metrics& Default() {
  // Built by the first caller; the language makes this safe when several threads arrive at once.
  // Until then DefaultRegistry() holds none of these families, not even is_master.
  static Metrics m(DefaultRegistry());
  return m;
}

void SetNodeOnline(std::string_view node_id, std::string_view hostname) {
  Default().SetNodeOnline(node_id, hostname);
}
void SetNodeOffline(std::string_view node_id, std::string_view hostname) {
  Default().SetNodeOffline(node_id, hostname);
}
void SetLockoutStatus(std::string_view status) { Default().SetLockoutStatus(status); }
void IncScriptExecution(std::string_view path, const base::Error& err) {
  Default().IncScriptExecution(path, err);
}
void IncKVRequests(std::string_view req, const base::Error& err) {
  Default().IncKVRequests(req, err);
}
void IncHeartbeatExpirations(std::string_view node_id, std::string_view hostname) {
  Default().IncHeartbeatExpirations(node_id, hostname);
}
void SetRegisteredResources(const std::map<std::string, uint64_t>& counts) {
  Default().SetRegisteredResources(counts);
}
void SetNodeCrashThresholdStatus(std::string_view node_id, std::string_view hostname,
                                 uint64_t value) {
  Default().SetNodeCrashThresholdStatus(node_id, hostname, value);
}
void ResetNodeCrashThresholdStatus(std::string_view node_id, std::string_view hostname) {
  Default().ResetNodeCrashThresholdStatus(node_id, hostname);
}
void SetNodeMaster() { Default().SetNodeMaster(); }
void UnsetNodeMaster() { Default().UnsetNodeMaster(); }
void ResetMasterMetrics() { Default().ResetMasterMetrics(); }

}  // namespace korvel::instrumentation
