// fake::Client: a complete key-value client kept in process memory: the store (fake::KV)
// joined with node identity and membership (fake::Infrastructure). client::NewFromConfig
// makes one when the backend settings have Fake set; tests make their own. Beyond the
// client interface its owner may call Expire, SetNode, SetMembers and SetMembersAndEpoch.
// It does not offer MultipleOps. Close() does nothing; Config() has only Fake set.
// A new client: empty store at generation 0, no node id or address, epoch 0, no members.
// Thread-safe; see kv.h and infrastructure.h for watches.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/keyvalue/backend/fake/infrastructure.h"
#include "pkg/keyvalue/backend/fake/kv.h"
#include "pkg/keyvalue/interface.h"

namespace korvel::keyvalue::fake {

class Client : public keyvalue::Interface {
 public:
  Client() = default;

  void Close() override {}
  config::Backend Config() override { return config::Backend{.Fake = true}; }
  std::string GetNodeAddress() override { return infra_.GetNodeAddress(); }
  std::string GetNodeId() override { return infra_.GetNodeId(); }

  base::Error Delete(const base::Context& ctx, std::string_view key,
                     const KVOptions& opts = {}) override {
    return kv_.Delete(ctx, key, opts);
  }
  base::Result<RangeResult> Get(const base::Context& ctx, std::string_view key,
                                const KVOptions& opts = {}) override {
    return kv_.Get(ctx, key, opts);
  }
  base::Result<std::unique_ptr<Keepalive>> NewKeepalive(const base::Context& ctx,
                                                        std::string_view key,
                                                        base::Duration ttl) override {
    return kv_.NewKeepalive(ctx, key, ttl);
  }
  std::unique_ptr<Watcher> NewWatcher(const base::Context& ctx) override {
    return kv_.NewWatcher(ctx);
  }
  base::Error Put(const base::Context& ctx, std::string_view key, Bytes value,
                  const KVOptions& opts = {}) override {
    return kv_.Put(ctx, key, std::move(value), opts);
  }

  base::Result<keyvalue::ClusterStatus> ClusterStatus(const base::Context& ctx) override {
    return infra_.ClusterStatus(ctx);
  }
  std::unique_ptr<MemberWatcher> NewMemberWatcher(const base::Context& ctx) override {
    return infra_.NewMemberWatcher(ctx);
  }

  void Expire(std::string_view key) { kv_.Expire(key); }
  void SetNode(const std::string& nodeId, const std::string& nodeAddress) {
    infra_.SetNode(nodeId, nodeAddress);
  }
  void SetMembers(const std::vector<Member>& members) { infra_.SetMembers(members); }
  void SetMembersAndEpoch(const std::vector<Member>& members) {
    infra_.SetMembersAndEpoch(members);
  }

 private:
  fake::KV kv_;  // declared first: infra_ samples its generation
  Infrastructure infra_{kv_};
};

}  // namespace korvel::keyvalue::fake
