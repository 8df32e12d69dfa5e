/*
 * Drives the monitor against the fake key-value client: each SetMembers call gives a new
 * membership, and next blocks until the monitor sends an event.
 */
#include "pkg/korvel/monitor/local_storage_monitor.h"

#include <gtest/gtest.h>

#include "pkg/keyvalue/backend/fake/client.h"

namespace korvel::monitor {
namespace {

using keyvalue::Member;

TEST(LocalStorageMonitorTest, ReportsOnlyChangesOfTheOwnServer) {
  auto store = std::make_shared<keyvalue::fake::Client>();
  store->SetNode("aaaa", "10.0.0.1");
  auto mon = NewStorageMonitor(store);
  ASSERT_FALSE(mon->Start(base::Background()));
  auto next = [&] { return mon->Chan().Recv(base::Background()); };
  const Member other{{"10.0.0.2:1"}, keyvalue::MemberStatusLeader, "bbbb"};

  store->SetMembers({{{"10.0.0.1:1"}, keyvalue::MemberStatusFollower, "aaaa"}, other});
  // A follower's endpoint is left out, although the member has one.
  EXPECT_EQ(next(), (LocalMemberEvent{keyvalue::MemberStatusFollower, ""}));
  // Another server changes, the own one does not: no event. The next change proves it.
  store->SetMembers({{{"10.0.0.1:1"}, keyvalue::MemberStatusFollower, "aaaa"},
                     {{"10.0.0.2:1", "10.0.0.2:2"}, keyvalue::MemberStatusLeader, "bbbb"}});
  store->SetMembers({{{"10.0.0.1:1", "10.0.0.1:2"}, keyvalue::MemberStatusLeader, "aaaa"}});
  // Of the leader's two endpoints the first is reported.
  EXPECT_EQ(next(), (LocalMemberEvent{keyvalue::MemberStatusLeader, "10.0.0.1:1"}));
  store->SetMembers({{{}, keyvalue::MemberStatusLeader, "aaaa"}});
  // Still leading, but losing the endpoints changes the event.
  EXPECT_EQ(next(), (LocalMemberEvent{keyvalue::MemberStatusLeader, ""}));
  store->SetMembers({other});
  // The own node is gone from the list, which reads as down.
  EXPECT_EQ(next(), (LocalMemberEvent{keyvalue::MemberStatusDown, ""}));
  mon->Stop();
}

}  // namespace
}  // namespace korvel::monitor
