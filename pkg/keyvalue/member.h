// Metadata-server membership as the key-value client reports it: one server (Member), the
// membership a watch delivers (MemberEvent), the difference of two memberships
// (MemberEventDiff) and the cluster status (leader and epoch generation).
// Plain values; thread-compatible.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace korvel::keyvalue {

enum MemberStatus : int32_t {
  MemberStatusDown = 0,
  MemberStatusFollower = 1,
  MemberStatusLeader = 2,
};

// "MemberStatusDown", "MemberStatusFollower", "MemberStatusLeader"; "Undefined" otherwise.
std::string_view Text(MemberStatus s);

// One metadata server.
struct Member {
  std::vector<std::string> Endpoints;
  MemberStatus Status = MemberStatusDown;
  std::string NodeId;  // the node that runs it

  Member Clone() const { return *this; }
  // Same node id and status, and the same endpoints in any order.
  bool Equals(const Member& other) const;
  // Same node id and at least one endpoint in common; status is not compared.
  bool IsIdentical(const Member& other) const;
};

struct ModifiedMember {
  Member Before;
  Member After;
};

class MemberEvent;

// What changed from an older membership to a newer one (MemberEvent::Diff).
class MemberEventDiff {
 public:
  const std::vector<Member>& Added() const { return add_; }
  const std::vector<Member>& Deleted() const { return del_; }
  const std::vector<ModifiedMember>& Modified() const { return mod_; }
  // No member came, went or changed; a changed epoch or leader alone leaves it empty.
  bool IsEmpty() const { return add_.empty() && del_.empty() && mod_.empty(); }
  // (old leader, new leader, changed): a leader that came, went or was replaced by a
  // server that is not IsIdentical with it is a change; otherwise the epoch decides.
  std::tuple<std::optional<Member>, std::optional<Member>, bool> LeaderChange() const;

 private:
  friend class MemberEvent;
  std::vector<Member> add_;
  std::vector<Member> del_;
  std::vector<ModifiedMember> mod_;
  std::optional<Member> oldLeader_;
  std::optional<Member> newLeader_;
  bool epochChanged_ = false;
};

// The membership as a watch delivers it. Epoch is a count that the backend raises as it
// observes changes of the leading server (0 for an empty membership); not a generation.
class MemberEvent {
 public:
  int64_t Epoch = 0;
  std::vector<Member> Members;

  MemberEvent Clone() const { return *this; }
  // The receiver is the newer event, older the one before it.
  MemberEventDiff Diff(const MemberEvent& older) const;
  // The first member with status leader.
  std::optional<Member> GetLeader() const;
  bool IsEmpty() const { return Epoch == 0 && Members.empty(); }
};

struct ClusterStatus {
  std::string LeaderId;          // node id of the leading server; empty when there is none
  uint64_t EpochGeneration = 0;  // changes whenever the leader changes
};

}  // namespace korvel::keyvalue
