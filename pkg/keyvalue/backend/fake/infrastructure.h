// fake::Infrastructure: the node identity and metadata-server membership half of the
// in-memory client, set by its owner (SetNode, SetMembers, SetMembersAndEpoch).
// ClusterStatus reports the first leader's node id with the storage generation sampled
// when the epoch last advanced; without a leader "" and 0.
// Member watchers get the current membership on Watch() and one event per change. Changes
// are queued per watcher under the membership lock and a pump thread per watcher moves
// them into its 32-slot channel, so a slow or absent reader stalls neither membership
// changes nor ClusterStatus or GetNodeId. Error() never delivers. Pumps are joined by the
// watcher's Close (or destruction) or by this object's destruction.
// Thread-safe. Lock order: the membership lock before the store's lock.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/keyvalue/backend/fake/kv.h"
#include "pkg/keyvalue/interface.h"

namespace korvel::keyvalue::fake {

class Infrastructure : public keyvalue::Membership {
 public:
  // kv is the store whose generation the epoch samples; it must outlive this object.
  explicit Infrastructure(const KV& kv);
  ~Infrastructure() override;
  Infrastructure(const Infrastructure&) = delete;
  Infrastructure& operator=(const Infrastructure&) = delete;

  base::Result<keyvalue::ClusterStatus> ClusterStatus(const base::Context& ctx) override;
  // The context is not used.
  std::unique_ptr<MemberWatcher> NewMemberWatcher(const base::Context& ctx) override;

  std::string GetNodeId() const;
  std::string GetNodeAddress() const;
  void SetNode(const std::string& nodeId, const std::string& nodeAddress);
  // Replaces the members; the epoch advances (and samples the storage generation) when the
  // leader changed by MemberEventDiff::LeaderChange against an epoch-0 event of the new list,
  // which once the epoch is above 0 is every call.
  void SetMembers(const std::vector<Member>& members);
  // As SetMembers, but the epoch always advances.
  void SetMembersAndEpoch(const std::vector<Member>& members);

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace korvel::keyvalue::fake
