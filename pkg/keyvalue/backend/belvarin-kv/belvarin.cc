/*
 * Implements the key-value interface on top of the library by owning a stack of parts: event loop,
 * RPC engine, metadata-server client and request client. New loads the node id, picks the
 * membership and calls start, which builds the stack from the bottom up; closeParts takes it down
 * from the top, both for a failed start and for Close. Writes and deletes turn their options into
 * request options, call kv_ and hand the outcome to finish, which counts, logs and classifies it.
 * Data operations use kv_ without a check, so they are valid only between a successful New and
 * Close.
 */
#include "pkg/keyvalue/backend/belvarin-kv/belvarin.h"

#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "marlox-core/qel_io/profiler/profiler.h"
#include "pkg/instrumentation/metrics.h"
#include "pkg/keyvalue/backend/belvarin-kv/internal.h"
#include "pkg/keyvalue/backend/belvarin-kv/log_bridge.h"
#include "pkg/keyvalue/backend/belvarin-kv/membership.h"
#include "pkg/keyvalue/backend/belvarin-kv/watcher.h"
#include "pkg/logging/component.h"

namespace korvel::keyvalue::belvarin_kv {

const base::Error ErrEmptyKey = base::New("belvarin backend: empty key");
const base::Error ErrPrefixDelete =
    base::New("belvarin backend: prefix delete is not supported");

namespace {

// The library's profiler costs every request; nothing here reads it.
const bool kProfilerOff = [] {
  // Runs once, as the initializer of a namespace-scope constant; the returned true only gives that
  // constant a value.
  qel_io::profiler::Enable(false);
  return true;
}();

// Keeps order and duplicates, and copies keys only, so values stay out of the log records.
logging::Value::Strings keysOf(const std::vector<KeyValue>& kvs) {
  logging::Value::Strings keys;
  for (const auto& kv : kvs) keys.push_back(kv.Key);
  return keys;
}

// Drops the payload type, so that finish can take the outcome of any request; success becomes an
// empty error.
template <typename T>
base::Error errorOf(const base::Result<T>& r) {
  return r ? base::Error() : r.error();
}

// Counts the request; a failure is logged with the field naming its keys, and classified.
base::Error finish(std::string_view req, const base::Error& err, const logging::Entry& log,
                   std::string_view msg, std::string field, logging::Value keys) {
  // Counted before the success check, so both outcomes reach the metric, and with the library's
  // own error rather than the classified one.
  instrumentation::IncKVRequests(req, err);
  if (!err) return nullptr;
  log.WithError(err).WithField(std::move(field), std::move(keys)).Error(msg);
  return classify(err);
}

// The items of a multi-item request. A put's item with its own WithCreate is sent with
// generation 1; a delete's items carry no TTL.
std::vector<kvstore::KV> requestItems(const std::vector<KeyValue>& kvs, bool put) {
  std::vector<kvstore::KV> items;
  items.reserve(kvs.size());
  for (const auto& kv : kvs) {
    // A fresh operation per item keeps one item's options from carrying over to the next. Only
    // Create and ExpireOnMasterChange are read from it; the generation and the TTL come from the
    // item's fields.
    KVOperation own;
    own.ApplyOptions(kv.Ops);
    // An item with Generation 99 and WithCreate goes out with 1 in a put, but with 99 in a delete,
    // where put is false.
    items.push_back(kvstore::KV{
        kv.Key, kv.Value, put && own.Create ? 1 : kv.Generation,
        own.ExpireOnMasterChange ? kvstore::ItemFlagExpireOnMasterChange : 0,
        put ? kv.TTL : base::Duration{}});
  }
  return items;
}

}  // namespace

// For "[fe80::1]:7780" the "]:" is found at index 8, so the seven characters from index 1 are
// returned, without the brackets. The port itself is not examined.
std::string hostOf(std::string_view addr) {
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find("]:");
    if (close == std::string_view::npos) return {};
    return std::string(addr.substr(1, close - 1));
  }
  // First and last colon must be the same one. A bare "fe80::1" has them at 4 and 5, so it gives
  // an empty string instead of a cut-off address.
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos || addr.find(':') != colon) return {};
  return std::string(addr.substr(0, colon));
}

Belvarin::Belvarin(config::BelvarinKVConfig cfg, base::Clock& clock)
    : config_(std::move(cfg)),
      clock_(clock),
      log_(logging::NewComponent("belvarin_kv_backend", this)) {}

Belvarin::~Belvarin() = default;

base::Result<std::shared_ptr<Belvarin>> New(const base::Context& ctx,
                                            const config::BelvarinKVConfig& cfg,
                                            base::Clock& clock) {
  (void)kProfilerOff;
  // The constructor is private and reachable here through friendship, which std::make_shared would
  // not have.
  std::shared_ptr<Belvarin> b(new Belvarin(cfg, clock));
  // Has to come before the membership is built, because the delay takes the node id in its
  // constructor. Nothing is started yet, so a failure has nothing to close.
  if (!b->nodeId_.LoadHostId()) {
    b->log_.Error("failed to load node identifier");
    return base::Unexpected(base::New("belvarin backend: failed to load node identifier"));
  }
  if (!cfg.DisableQelLogHandler) startLogBridge(cfg.QelLogLevel);
  // An unset delay means 20 seconds, while an explicit 0 selects the plain membership; the two
  // must stay distinguishable.
  uint64_t delay = cfg.MasterChangeEventDelay.value_or(20);
  auto plain = std::make_unique<membership>(b.get());
  if (delay != 0) {
    auto d = std::make_unique<masterChangeDelay>(std::move(plain), b->GetNodeId(),
                                                 std::chrono::seconds(delay), clock);
    // Taken before the move into membership_. The object itself does not move, so d_ stays valid
    // as long as membership_ holds it.
    b->d_ = d.get();
    b->membership_ = std::move(d);
  } else {
    b->membership_ = std::move(plain);
  }
  if (base::Error e = b->start(ctx)) return base::Unexpected(e);
  return b;
}

// Each failure after the event loop exists goes through closeParts, so a caller that gets an error
// has nothing left to release.
base::Error Belvarin::start(const base::Context& ctx) {
  logging::ComponentInitMsg(log_, ctx);
  rlimit lim{};
  if (getrlimit(RLIMIT_STACK, &lim) != 0) {
    base::Error e = base::Errorf("failed to obtain stack limit: {}", std::strerror(errno));
    log_.WithError(e).Error("failed to obtain stack limit");
    return e;
  }
  ctx_ = logging::NewChildContext(ctx, log_);
  eventLoop_ = qel_io::event_loop::EvtLoop::New();
  if (!eventLoop_) {
    base::Error e = base::New("failed to create event loop");
    log_.WithError(e).Error("");
    ctx_ = {};
    return e;
  }
  engine_ = qel_io::rpc::Engine::NewEngine(*eventLoop_, qel_io::rpc::RoleTool);
  auto mds = qel_io::rpc::MDSClient::NewMDSClient(*engine_, config_.ClusterName, clock_);
  // The loop has not been started at this point, hence closeParts(false), which frees it without
  // Stop and Wait.
  if (!mds) {
    log_.WithError(mds.error()).Error("failed to create new RPC engine");
    closeParts(false);
    return mds.error();
  }
  mdsClient_ = std::move(*mds);
  if (!config_.Endpoint.empty()) {
    if (base::Error e = mdsClient_->SetTarget(config_.Endpoint)) {
      log_.WithError(e).Error("failed to set target MDS");
      closeParts(false);
      return e;
    }
    log_.WithField("target_mds_address", config_.Endpoint).Debug("set target MDS address");
  }
  // kv_ is given a plain pointer to the metadata-server client, which therefore has to outlive it;
  // closeParts resets them in that order.
  kv_ = kvstore::Client::NewClient(mdsClient_.get(), clock_);
  if (!eventLoop_->Start("belvarin backend")) {
    base::Error e = base::New("failed to start the event loop");
    closeParts(false);
    log_.WithError(e).Error("");
    return e;
  }
  // Comes last, when the loop runs and kv_ exists. A failure here is the one case in start that
  // must also stop a running loop.
  if (d_) {
    if (base::Error e = d_->start(ctx)) {
      closeParts(true);
      return e;
    }
  }
  log_.Debug("start");
  return nullptr;
}

// Tests each part because start can fail at any stage. ctx_ is cleared last, since closing kv_
// still uses it.
void Belvarin::closeParts(bool loopStarted) {
  // The result is dropped so that a failed close does not keep the remaining parts open.
  if (kv_) (void)kv_->Close(ctx_);
  if (mdsClient_) mdsClient_->Close();
  if (eventLoop_) {
    if (loopStarted) {
      eventLoop_->Stop();
      eventLoop_->Wait();
    }
    eventLoop_->Free();
  }
  kv_.reset();
  mdsClient_.reset();
  engine_.reset();
  eventLoop_.reset();
  ctx_ = {};
}

void Belvarin::Close() {
  if (d_) d_->stop();
  closeParts(true);
  log_.Debug("stop");
}

config::Backend Belvarin::Config() { return config::Backend{.BelvarinKV = config_}; }

std::string Belvarin::GetNodeId() { return nodeId_.String(); }

// Empty has two causes: the address could not be obtained, which is logged, or hostOf could not
// split it, which is not.
std::string Belvarin::GetNodeAddress() {
  auto a = mdsClient_->GetLocalAddr();
  if (!a) {
    log_.WithError(a.error()).Error("failed to obtain node address");
    return {};
  }
  return hostOf(*a);
}

std::optional<base::Duration> Belvarin::GracePeriodForTest() const {
  if (!d_) return std::nullopt;
  return d_->gracePeriod();
}

base::Result<RangeResult> Belvarin::Get(const base::Context& ctx, std::string_view key,
                                        const KVOptions& opts) {
  auto log = logging::SetParent(log_, ctx);
  GetRequest req = convertGetOptions(key, opts);
  // Checked after the conversion, which tells whether a prefix was asked for. An empty key with a
  // prefix reads the whole store.
  if (key.empty() && !req.prefix) return base::Unexpected(ErrEmptyKey);
  auto r = kv_->GetFull(ctx, req.key, req.opts);
  base::Error err = errorOf(r);
  instrumentation::IncKVRequests("get", err);
  // A missing key is an empty result for the caller and is not logged, though the metric above has
  // already counted it with its error. This is why Get does not go through finish.
  if (isNotFound(err)) return RangeResult{};
  if (err) {
    log.WithError(err).WithField("key", std::string(key)).Error("Get failed");
    return base::Unexpected(classify(err));
  }
  return toRangeResult(*r);
}

base::Error Belvarin::Put(const base::Context& ctx, std::string_view key, Bytes value,
                          const KVOptions& opts) {
  auto log = logging::SetParent(log_, ctx);
  KVOperation op;
  op.ApplyOptions(opts);
  if (key.empty()) return ErrEmptyKey;
  kvstore::OpOpts ro = convertAppliedOptions(op);
  // WithCreate selects a different request, not just another option.
  auto r = op.Create ? kv_->Create(ctx, key, value, ro) : kv_->Put(ctx, key, value, ro);
  return finish("put", errorOf(r), log, "Put failed", "key", std::string(key));
}

base::Error Belvarin::PutMultiple(const base::Context& ctx, const std::vector<KeyValue>& kvs,
                                  const KVOptions& opts) {
  auto log = logging::SetParent(log_, ctx);
  // Options of the call go with the request, those of each item into the items. The call counts as
  // one "put" however many items it has.
  auto r = kv_->MultiPut(ctx, requestItems(kvs, true), convertOptions(opts));
  return finish("put", errorOf(r), log, "Put multiple keys failed", "keys", keysOf(kvs));
}

base::Error Belvarin::Delete(const base::Context& ctx, std::string_view key,
                             const KVOptions& opts) {
  auto log = logging::SetParent(log_, ctx);
  KVOperation op;
  op.ApplyOptions(opts);
  // The request layer has no ranged delete.
  if (op.Prefix) return ErrPrefixDelete;
  if (key.empty()) return ErrEmptyKey;
  auto r = kv_->Delete(ctx, key, convertAppliedOptions(op));
  return finish("delete", errorOf(r), log, "Delete failed", "key", std::string(key));
}

base::Error Belvarin::DeleteMultiple(const base::Context& ctx, const std::vector<KeyValue>& kvs,
                                     const KVOptions& opts) {
  auto log = logging::SetParent(log_, ctx);
  auto r = kv_->MultiDelete(ctx, requestItems(kvs, false), convertOptions(opts));
  return finish("delete", errorOf(r), log, "Delete multiple keys failed", "keys", keysOf(kvs));
}

std::unique_ptr<Watcher> Belvarin::NewWatcher(const base::Context& ctx) {
  // The watcher gets a plain pointer to kv_, so it has to be closed before the client is.
  return std::make_unique<watcher>(ctx, kv_.get());
}

base::Result<std::unique_ptr<Keepalive>> Belvarin::NewKeepalive(const base::Context& ctx,
                                                                std::string_view key,
                                                                base::Duration ttl) {
  // The qualification is needed: unqualified, the name would find this member function instead of
  // the namespace's.
  return belvarin_kv::NewKeepalive(ctx, kv_.get(), key, ttl, clock_);
}

base::Result<keyvalue::ClusterStatus> Belvarin::ClusterStatus(const base::Context& ctx) {
  return membership_->ClusterStatus(ctx);
}

std::unique_ptr<MemberWatcher> Belvarin::NewMemberWatcher(const base::Context& ctx) {
  return membership_->NewMemberWatcher(ctx);
}

}  // namespace korvel::keyvalue::belvarin_kv
