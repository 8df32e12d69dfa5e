/*
 * Moves the cluster state between the store and its runtime form. Loading goes from the stored
 * bytes through the decoded record and a capability check to a runtime Cluster; storing runs the
 * other way through Encode, which StoreState and PrepareState share. Each failure to read, decode
 * or encode is logged here and also returned, while a failed put is only returned.
 */
#include "pkg/korvel/kvclient/cluster/state.h"

#include "pkg/korvel/kvclient/codec.h"
#include "pkg/korvel/kvclient/conversion/conversion.h"
#include "pkg/logging/component.h"

namespace korvel::cluster {
namespace {

const logging::Entry& PackageLogger() {
  // The component has no object of its own, so the address of a static, valid for the whole run,
  // is passed as its instance.
  static const int kInstance = 0;
  static const logging::Entry kLog = logging::NewComponent("cluster_state", &kInstance);
  return kLog;
}

base::Result<keyvalue::Bytes> Encode(const globalstate::Cluster& c, const logging::Entry& log) {
  auto value = kvclient::Marshal(conversion::MakeStoredCluster(c));
  if (!value) log.WithError(value.error()).Error("failed to marshal cluster state");
  return value;
}

}  // namespace

base::Result<globalstate::Cluster> LoadState(const base::Context& ctx, keyvalue::Interface& kv) {
  const logging::Entry log = logging::SetParent(PackageLogger(), ctx);
  auto read = kv.Get(ctx, kStateKey);
  if (!read) {
    log.WithError(read.error()).Error("failed to get cluster state");
    return base::Unexpected(read.error());
  }
  // An empty value has to be caught here, because Unmarshal would reject it as not being a zlib
  // stream.
  if (read->Kvs.empty() || read->Kvs.front().Value.empty()) {
    log.Info("cluster state doesn't exist, using empty one");
    return globalstate::NewCluster();
  }
  proto::ClusterState stored;
  if (base::Error err = kvclient::Unmarshal(read->Kvs.front().Value, stored)) {
    log.WithError(err).Error("failed to unmarshal cluster state");
    return base::Unexpected(err);
  }
  // Checked before the conversion, so a state that needs an unsupported capability never becomes a
  // runtime Cluster.
  if (!proto::SupportedCapabilities().Include(stored.Capabilities)) {
    log.WithField("capabilities", stored.Capabilities.ToString())
        .Error("cluster state has unsupported capabilities");
    return base::Unexpected(base::New("cluster state has unsupported capabilities"));
  }
  return conversion::MakeRuntimeCluster(stored);
}

base::Error StoreState(const base::Context& ctx, keyvalue::Interface& kv,
                       const globalstate::Cluster& c) {
  auto value = Encode(c, logging::SetParent(PackageLogger(), ctx));
  if (!value) return value.error();
  keyvalue::KVOptions opts;
  // Generation 0 means an unconditional put. Any other value makes the put fail unless the stored
  // item still has that generation.
  if (c.Generation != 0) opts.push_back(keyvalue::WithItemGeneration(c.Generation));
  return kv.Put(ctx, kStateKey, std::move(*value), opts);
}

base::Result<keyvalue::KeyValue> PrepareState(const globalstate::Cluster& c) {
  // There is no context to take parent fields from, so a failure is logged with the plain package
  // logger.
  auto value = Encode(c, PackageLogger());
  if (!value) return base::Unexpected(value.error());
  keyvalue::KeyValue item;
  item.Generation = c.Generation;
  item.Key = std::string(kStateKey);
  item.Value = std::move(*value);
  return item;
}

}  // namespace korvel::cluster
