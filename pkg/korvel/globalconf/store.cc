/*
 * Reads and writes the cluster-wide configuration record as a guarded read-modify-write. Load
 * decodes the item, checks its capabilities and converts it to a Config that carries the item's
 * generation. The caller edits that Config and passes it to Store, which builds a fresh record
 * limited to the capabilities shared with the cluster. The carried generation links the two calls:
 * Store makes it the guard of its put, so a record changed in between is not overwritten.
 */
#include "pkg/korvel/globalconf/store.h"

#include "pkg/korvel/globalconf/monitor.h"
#include "pkg/korvel/globalconf/stored.h"
#include "pkg/korvel/kvclient/cluster/state.h"
#include "pkg/korvel/kvclient/codec.h"
#include "pkg/korvel/proto/capabilities.h"
#include "pkg/logging/component.h"

namespace korvel::globalconf {
namespace {

logging::Entry Log() { return logging::NewComponent("global_config", nullptr); }

base::Error Insufficient(std::string_view param) {
  return base::Errorf("global config capabilities are not sufficient to store {}", param);
}

}  // namespace

base::Result<Config> Load(const base::Context& ctx, keyvalue::Interface& kv) {
  auto got = kv.Get(ctx, kConfigKey);
  if (!got) {
    Log().WithError(got.error()).Error("failed to get global config");
    return base::Unexpected(got.error());
  }
  // The defaults returned here carry generation 0, which makes a later Store create-only.
  if (got->Kvs.empty()) {
    Log().Info("cluster config doesn't exist, using empty one");
    return Config();
  }
  const keyvalue::KeyValue& item = got->Kvs.front();
  proto::GlobalConfig stored;
  if (auto e = kvclient::Unmarshal(item.Value, stored)) {
    Log().WithError(e).Error("failed to unmarshal global config");
    return base::Unexpected(e);
  }
  // Checked before the conversion, so a record using a feature unknown here is refused whole
  // instead of being read in part and later written back without it.
  if (!proto::SupportedCapabilities().Include(stored.Capabilities)) {
    Log().Error("global config has unsupported capabilities");
    return base::Unexpected(base::New("global config has unsupported capabilities"));
  }
  return convertStoredToRuntime(stored, item.Generation);
}

base::Error Store(const base::Context& ctx, keyvalue::Interface& kv, const Config& c) {
  auto state = cluster::LoadState(ctx, kv);
  if (!state) return state.error();
  proto::GlobalConfig rec;
  // Limits the record to what both this program and the cluster know; for a cluster without "pr"
  // the problem-report members stay unset.
  rec.Capabilities = proto::SupportedCapabilities().Intersection(state->Capabilities);
  rec.LockoutThreshold = c.LockoutThreshold;
  rec.SoftLockoutPeriod = c.SoftLockoutPeriod;
  rec.WatchdogTimeout = c.WatchdogTimeout;
  rec.RebootThreshold = c.RebootThreshold;
  const Config defaults;
  if (rec.Capabilities.Contain(proto::kCapGcRsp)) {
    rec.ResourceSyncPeriod = c.ResourceSyncPeriod;
  } else if (c.ResourceSyncPeriod != defaults.ResourceSyncPeriod) {
    return Insufficient("RESOURCE_SYNC_PERIOD");
  }
  if (rec.Capabilities.Contain(proto::kCapPr)) {
    rec.ProblemReportServerURL = c.ProblemReportServerURL;
    rec.CollectProblemReportOnNodeCrash = c.CollectProblemReportOnNodeCrash;
    rec.ProblemReportLocalStoreSizeLimit = c.ProblemReportLocalStoreSizeLimit;
  } else if (c.ProblemReportServerURL != defaults.ProblemReportServerURL) {
    return Insufficient("PROBLEM_REPORT_SERVER_URL");
  } else if (c.CollectProblemReportOnNodeCrash != defaults.CollectProblemReportOnNodeCrash) {
    return Insufficient("COLLECT_PROBLEM_REPORT_ON_NODE_CRASH");
  } else if (c.ProblemReportLocalStoreSizeLimit != defaults.ProblemReportLocalStoreSizeLimit) {
    return Insufficient("PROBLEM_REPORT_LOCAL_STORE_SIZE_LIMIT");
  }
  rec.NodeCrashPerHourThreshold = c.NodeCrashPerHourThreshold;
  auto value = kvclient::Marshal(rec);
  if (!value) {
    Log().WithError(value.error()).Error("failed to marshal global config");
    return value.error();
  }
  keyvalue::KVOptions guard = {c.Generation() != 0 ? keyvalue::WithItemGeneration(c.Generation())
                                                   : keyvalue::WithCreate()};
  return kv.Put(ctx, kConfigKey, std::move(*value), guard);
}

}  // namespace korvel::globalconf
