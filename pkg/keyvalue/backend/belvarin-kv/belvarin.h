// Belvarin: the key-value client over the storage cluster's metadata servers, through
// the library binding (event loop, RPC engine, metadata-server client) and the request
// layer (kvstore). New returns a started client; Close stops, in order, the master-change
// delay, every open watch, the requests in flight and the event loop. A failed New has
// released everything it made.
//
// Data operations count each request in kvstore_requests_total and log failures through
// the component logger "belvarin_kv_backend" with the caller's component as parent.
// Library errors with a restart code (4, 10, 12, 200) reach callers as keyvalue::Error
// with NeedsRestart(); the rest unchanged. An empty key without WithPrefix and a prefix
// Delete are refused with plain errors: operators type keys.
//
// Thread-safe: any number of tasks may call the operations at once; Close is called once,
// after every user stopped (watchers, keepalives and member watchers closed first).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "marlox-core/kvstore/kvstore.h"
#include "marlox-core/qel_io/event_loop/evt_loop.h"
#include "marlox-core/qel_io/rpc/mds_client.h"
#include "marlox-core/qel_io/rpc/rpc.h"
#include "marlox-core/qel_io/types/types.h"
#include "pkg/base/clock.h"
#include "pkg/keyvalue/config/backend.h"
#include "pkg/keyvalue/interface.h"
#include "pkg/logging/logger.h"

namespace korvel::keyvalue::belvarin_kv {

class masterChangeDelay;

extern const base::Error ErrEmptyKey;      // "belvarin backend: empty key"
extern const base::Error ErrPrefixDelete;  // "belvarin backend: prefix delete is not supported"

class Belvarin : public keyvalue::Interface, public keyvalue::MultipleOps {
 public:
  ~Belvarin() override;
  Belvarin(const Belvarin&) = delete;
  Belvarin& operator=(const Belvarin&) = delete;

  void Close() override;
  // A copy of the settings (callers Clone before changing anyway).
  config::Backend Config() override;
  std::string GetNodeAddress() override;
  std::string GetNodeId() override;

  base::Error Delete(const base::Context& ctx, std::string_view key,
                     const KVOptions& opts = {}) override;
  base::Result<RangeResult> Get(const base::Context& ctx, std::string_view key,
                                const KVOptions& opts = {}) override;
  base::Result<std::unique_ptr<Keepalive>> NewKeepalive(const base::Context& ctx,
                                                        std::string_view key,
                                                        base::Duration ttl) override;
  std::unique_ptr<Watcher> NewWatcher(const base::Context& ctx) override;
  base::Error Put(const base::Context& ctx, std::string_view key, Bytes value,
                  const KVOptions& opts = {}) override;

  base::Result<keyvalue::ClusterStatus> ClusterStatus(const base::Context& ctx) override;
  std::unique_ptr<MemberWatcher> NewMemberWatcher(const base::Context& ctx) override;

  base::Error DeleteMultiple(const base::Context& ctx, const std::vector<KeyValue>& kvs,
                             const KVOptions& opts = {}) override;
  base::Error PutMultiple(const base::Context& ctx, const std::vector<KeyValue>& kvs,
                          const KVOptions& opts = {}) override;

  // The grace period in force; nullopt with the plain membership.
  std::optional<base::Duration> GracePeriodForTest() const;

 private:
  friend base::Result<std::shared_ptr<Belvarin>> New(const base::Context& ctx,
                                                     const config::BelvarinKVConfig& cfg,
                                                     base::Clock& clock);
  Belvarin(config::BelvarinKVConfig cfg, base::Clock& clock);
  base::Error start(const base::Context& ctx);
  // Closes the request client, the metadata-server client and the event loop (each when
  // made), then clears the references.
  void closeParts(bool loopStarted);

  const config::BelvarinKVConfig config_;
  base::Clock& clock_;
  qel_io::types::NodeId nodeId_;
  logging::Entry log_;
  std::unique_ptr<keyvalue::Membership> membership_;
  masterChangeDelay* d_ = nullptr;  // membership_ itself when the delay is in use
  // Set by start, cleared by Close; read by the operations between the two.
  std::unique_ptr<qel_io::event_loop::EvtLoop> eventLoop_;
  std::optional<qel_io::rpc::Engine> engine_;
  std::unique_ptr<qel_io::rpc::MDSClient> mdsClient_;
  std::unique_ptr<kvstore::Client> kv_;
  base::Context ctx_;
};

// A started client for the settings; requests, watches, keepalives and the grace timer
// run on `clock`.
base::Result<std::shared_ptr<Belvarin>> New(const base::Context& ctx,
                                            const config::BelvarinKVConfig& cfg,
                                            base::Clock& clock);

// The host part of "host:port" ("[v6]:port" gives v6); empty when it does not split.
std::string hostOf(std::string_view addr);

}  // namespace korvel::keyvalue::belvarin_kv
