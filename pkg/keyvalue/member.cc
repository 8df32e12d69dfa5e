/*
 * Compares metadata servers and memberships and works out what changed between two of them. Diff
 * pairs old and new members through IsIdentical, uses Equals to tell a modified pair from an
 * unchanged one, and stores both leaders and the epoch flag. LeaderChange later judges the change
 * from those stored values alone.
 */
#include "pkg/keyvalue/member.h"

#include <algorithm>

namespace korvel::keyvalue {

std::string_view Text(MemberStatus s) {
  switch (s) {
    case MemberStatusDown:
      return "MemberStatusDown";
    case MemberStatusFollower:
      return "MemberStatusFollower";
    case MemberStatusLeader:
      return "MemberStatusLeader";
  }
  return "Undefined";
}

bool Member::Equals(const Member& other) const {
  if (NodeId != other.NodeId || Status != other.Status ||
      Endpoints.size() != other.Endpoints.size()) {
    return false;
  }
  size_t pairs = 0;
  for (const auto& a : Endpoints) {
    // Without repeated endpoints each shared one adds 1: {a, b} against {b, a} gives 2 of 2,
    // against {b, c} only 1.
    pairs += std::count(other.Endpoints.begin(), other.Endpoints.end(), a);
  }
  return pairs == Endpoints.size();
}

bool Member::IsIdentical(const Member& other) const {
  if (NodeId != other.NodeId) return false;
  // False when either list is empty, so a server without endpoints is not identical even to
  // itself.
  return std::any_of(Endpoints.begin(), Endpoints.end(), [&](const std::string& a) {
    return std::find(other.Endpoints.begin(), other.Endpoints.end(), a) != other.Endpoints.end();
  });
}

std::tuple<std::optional<Member>, std::optional<Member>, bool> MemberEventDiff::LeaderChange()
    const {
  bool changed = epochChanged_;
  if (oldLeader_.has_value() != newLeader_.has_value()) {
    // Here both leaders are present or both absent, so testing the old one is enough before
    // dereferencing the new one.
    changed = true;
  } else if (oldLeader_ && !oldLeader_->IsIdentical(*newLeader_)) {
    changed = true;
  }
  return {oldLeader_, newLeader_, changed};
}

MemberEventDiff MemberEvent::Diff(const MemberEvent& older) const {
  MemberEventDiff d;
  d.epochChanged_ = Epoch != older.Epoch;
  std::vector<bool> matched(Members.size(), false);
  for (const auto& o : older.Members) {
    if (o.Status == MemberStatusLeader) d.oldLeader_ = o;  // with several, the last counts
    auto it = std::find_if(Members.begin(), Members.end(),
                           [&](const Member& n) { return n.IsIdentical(o); });
    if (it == Members.end()) {
      d.del_.push_back(o);
      continue;
    }
    if (!o.Equals(*it)) d.mod_.push_back(ModifiedMember{o, *it});
    // Marked for unchanged pairs too, since whatever stays unmarked is reported as added below.
    matched[it - Members.begin()] = true;
  }
  for (size_t i = 0; i < Members.size(); ++i) {
    if (Members[i].Status == MemberStatusLeader) d.newLeader_ = Members[i];
    if (!matched[i]) d.add_.push_back(Members[i]);
  }
  return d;
}

std::optional<Member> MemberEvent::GetLeader() const {
  for (const auto& m : Members) {
    if (m.Status == MemberStatusLeader) return m;
  }
  return std::nullopt;
}

}  // namespace korvel::keyvalue
