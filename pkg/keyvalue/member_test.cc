/*
 * Exercises the comparisons of single servers, the difference of two memberships and the leader
 * report drawn from it. The tables give each case a name that is printed on failure. M builds
 * members, as followers unless told otherwise, and Ids shortens member lists to text so that whole
 * lists can be compared, order included.
 */
#include "pkg/keyvalue/member.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvel::keyvalue {
namespace {

Member M(std::string id, std::vector<std::string> eps, MemberStatus st = MemberStatusFollower) {
  return Member{.Endpoints = std::move(eps), .Status = st, .NodeId = std::move(id)};
}

// Gives "id:first endpoint" for each member, so n3 at c reads "n3:c"; an empty endpoint list
// leaves nothing after the colon, and later endpoints do not show.
std::vector<std::string> Ids(const std::vector<Member>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms)
    out.push_back(m.NodeId + ":" + (m.Endpoints.empty() ? "" : m.Endpoints[0]));
  return out;
}

TEST(Member, EqualsAndIsIdentical) {
  struct Case {
    std::string name;
    Member a, b;
    bool equals, identical;
  };
  // The last row separates the two relations: two empty lists are equal, yet they have no endpoint
  // in common, so the servers are not identical.
  const Case cases[] = {
      {"same endpoints in another order", M("n1", {"a", "b"}), M("n1", {"b", "a"}), true, true},
      {"one endpoint shared", M("n1", {"a", "b"}), M("n1", {"b", "c"}), false, true},
      {"no endpoint shared", M("n1", {"a"}), M("n1", {"c"}), false, false},
      {"other node", M("n1", {"a"}), M("n2", {"a"}), false, false},
      {"other status", M("n1", {"a"}, MemberStatusLeader), M("n1", {"a"}), false, true},
      {"other length", M("n1", {"a"}), M("n1", {"a", "b"}), false, true},
      {"no endpoints", M("n1", {}), M("n1", {}), true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a.Equals(c.b), c.equals) << c.name;
    EXPECT_EQ(c.b.Equals(c.a), c.equals) << c.name;
    EXPECT_EQ(c.a.IsIdentical(c.b), c.identical) << c.name;
  }
}

TEST(MemberEvent, DiffLists) {
  MemberEvent older{.Epoch = 1, .Members = {M("n1", {"a"}), M("n2", {"b"}), M("n3", {"c"})}};
  MemberEvent newer{.Epoch = 1,
                    .Members = {M("n1", {"a"}), M("n2", {"b"}, MemberStatusDown), M("n3", {"x"}),
                                M("n4", {"d"})}};
  auto d = newer.Diff(older);
  EXPECT_FALSE(d.IsEmpty());
  // n3 kept its id but changed every endpoint: it went and came, it was not modified.
  EXPECT_EQ(Ids(d.Deleted()), (std::vector<std::string>{"n3:c"}));
  // Additions follow the order of the newer membership, so n3 comes before n4.
  EXPECT_EQ(Ids(d.Added()), (std::vector<std::string>{"n3:x", "n4:d"}));
  // Only n2 is modified: its endpoint b still matches, but its status went from follower to down.
  // n1 is unchanged and appears in no list.
  ASSERT_EQ(d.Modified().size(), 1u);
  EXPECT_EQ(d.Modified()[0].Before.Status, MemberStatusFollower);
  EXPECT_EQ(d.Modified()[0].After.Status, MemberStatusDown);

  auto same = older.Diff(older.Clone());
  EXPECT_TRUE(same.IsEmpty());
  EXPECT_FALSE(std::get<2>(same.LeaderChange()));
}

TEST(MemberEventDiff, LeaderChange) {
  const Member l1 = M("n1", {"a"}, MemberStatusLeader);
  // Shares endpoint a with l1, so it passes for the same server although its endpoint list grew.
  const Member l1moved = M("n1", {"a", "z"}, MemberStatusLeader);
  const Member l2 = M("n2", {"b"}, MemberStatusLeader);
  struct Case {
    std::string name;
    std::vector<Member> older, newer;
    int64_t olderEpoch, newerEpoch;
    bool changed;
  };
  // With the epoch held at 3 only the leaders can cause a change; the rows that move it to 4
  // expect one even when the leader stays the same or is absent.
  const Case cases[] = {
      {"no leaders, same epoch", {M("n1", {"a"})}, {M("n1", {"a"})}, 3, 3, false},
      {"no leaders, epoch moved", {M("n1", {"a"})}, {M("n1", {"a"})}, 3, 4, true},
      {"leader came", {M("n1", {"a"})}, {l1}, 3, 3, true},
      {"leader went", {l1}, {M("n1", {"a"})}, 3, 3, true},
      {"identical leader, same epoch", {l1}, {l1moved}, 3, 3, false},
      {"identical leader, epoch moved", {l1}, {l1}, 3, 4, true},
      {"other leader", {l1, M("n2", {"b"})}, {M("n1", {"a"}), l2}, 3, 3, true},
  };
  for (const auto& c : cases) {
    MemberEvent o{.Epoch = c.olderEpoch, .Members = c.older};
    MemberEvent n{.Epoch = c.newerEpoch, .Members = c.newer};
    auto d = n.Diff(o);
    auto [oldL, newL, changed] = d.LeaderChange();
    EXPECT_EQ(changed, c.changed) << c.name;
    EXPECT_EQ(oldL.has_value(), o.GetLeader().has_value()) << c.name;
    EXPECT_EQ(newL.has_value(), n.GetLeader().has_value()) << c.name;
    if (newL) {
      EXPECT_EQ(newL->NodeId, n.GetLeader()->NodeId) << c.name;
    }
  }
  // A moved epoch alone changes the leader report but leaves the member lists empty.
  MemberEvent o{.Epoch = 3, .Members = {l1}};
  MemberEvent n{.Epoch = 4, .Members = {l1}};
  EXPECT_TRUE(n.Diff(o).IsEmpty());
}

TEST(MemberEvent, LeaderAndEmptiness) {
  MemberEvent e{.Epoch = 0,
                .Members = {M("n1", {"a"}), M("n2", {"b"}, MemberStatusLeader),
                            M("n3", {"c"}, MemberStatusLeader)}};
  ASSERT_TRUE(e.GetLeader());
  // Both n2 and n3 are leaders; the search returns the first in list order.
  EXPECT_EQ(e.GetLeader()->NodeId, "n2");
  EXPECT_FALSE(e.IsEmpty());
  EXPECT_TRUE(MemberEvent{}.IsEmpty());
  EXPECT_FALSE((MemberEvent{.Epoch = 1}).IsEmpty());
  EXPECT_FALSE(MemberEvent{}.GetLeader());
}

TEST(MemberStatus, Text) {
  EXPECT_EQ(Text(MemberStatusDown), "MemberStatusDown");
  EXPECT_EQ(Text(MemberStatusFollower), "MemberStatusFollower");
  EXPECT_EQ(Text(MemberStatusLeader), "MemberStatusLeader");
  // The enum has a fixed int32_t underlying type, so -1 is a valid value to cast even though no
  // enumerator has it.
  EXPECT_EQ(Text(static_cast<MemberStatus>(-1)), "Undefined");
}

}  // namespace
}  // namespace korvel::keyvalue
