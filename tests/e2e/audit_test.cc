#include "tests/e2e/audit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace korvel::e2e {
namespace {

using nlohmann::json;

// Three nodes "n0".."n2" at indexes 0..2; r1 and r2 registered before.
AuditInput Base(const std::string& state, std::vector<json> hooks = {}) {
  AuditInput in;
  in.store = {{"/ha/korvel/config", "{}"}, {"/ha/korvel/master/state", state}};
  in.hooks = std::move(hooks);
  in.before = {"nfs-r1", "nfs-r2"};
  in.node_ids = {{0, "n0"}, {1, "n1"}, {2, "n2"}};
  return in;
}

const char* kGood =
    R"({"nodes":{"n0":{"resources":{"nfs-r1":{}},"status":"ok"},)"
    R"("n1":{"resources":{"nfs-r2":{}}},"n2":{}},"lockout":{"type":"none"}})";

json Rec(const char* hook, int node, double t, json env) {
  return {{"hook", hook}, {"node", node}, {"t", t}, {"pid", 1}, {"args", json::array()},
          {"env", std::move(env)}};
}

json Unreg(int node, double t, const char* res, const char* src, const char* dst,
           const char* event) {
  return Rec("unregister", node, t,
             {{"RESOURCE", res}, {"SRC_NODE", src}, {"DST_NODE", dst}, {"EVENT", event}});
}

json Reloc(int node, double t, const char* res) {
  return Rec("relocate", node, t, {{"RESOURCE", res}, {"BROKEN", "0"}});
}

json Crash(int node, double t, const char* src, const char* cid) {
  return Rec("cluster-wide/notify", node, t,
             {{"EVENT", "NODE_CRASH"}, {"SRC_NODE_ID", src}, {"CLIENT_ID", cid}});
}

json Reboot(int node, double t) { return Rec("reboot", node, t, {{"CLUSTER_NAME", "c"}}); }

struct Case {
  const char* name;
  AuditInput in;
  const char* want;  // substring of the one expected failure; "" for none
};

TEST(AuditTest, Cases) {
  std::vector<Case> cases = {
      {"settled state", Base(kGood), ""},
      {"broken counts as kept",
       Base(R"({"nodes":{"n0":{"resources":{"nfs-r1":{}}}},"broken":{"nfs-r2":{}}})"), ""},
      {"on two lists",
       Base(R"({"nodes":{"n0":{"resources":{"nfs-r1":{},"nfs-r2":{}}},)"
            R"("n1":{"resources":{"nfs-r2":{}}}}})"),
       "resource nfs-r2 is on the lists of nodes n0, n1"},
      {"listed and broken",
       Base(R"({"nodes":{"n0":{"resources":{"nfs-r1":{},"nfs-r2":{}}}},"broken":{"nfs-r2":{}}})"),
       "resource nfs-r2 is on node n0's list and in the broken set"},
      {"lost", Base(R"({"nodes":{"n0":{"resources":{"nfs-r1":{}}}}})"),
       "resource nfs-r2 was lost"},
      {"appeared",
       Base(R"({"nodes":{"n0":{"resources":{"nfs-r1":{},"nfs-r2":{},"nfs-r3":{}}}}})"),
       "resource nfs-r3 appeared"},
      {"left in transition",
       Base(R"({"nodes":{"n0":{"resources":{"nfs-r1":{}}},"n1":{}},)"
            R"("transition":{"n2":{"n1":{"nfs-r2":{}}}}})"),
       "resource nfs-r2 is still in transition n1>n2"},
      {"pending node",
       Base(R"({"nodes":{"n0":{"resources":{"nfs-r1":{},"nfs-r2":{}}},"n1":{"status":"pending"}}})"),
       "node n1 is still pending"},
      {"no state", Base(""), "no cluster state"},
      {"evacuation once, then back by hand",
       Base(kGood, {Crash(1, 10, "n0", "c1"), Unreg(2, 11, "nfs-r1", "n0", "n1", "NODE_CRASHED"),
                    Reloc(1, 12, "nfs-r1"), Reboot(0, 13),
                    Unreg(1, 20, "nfs-r1", "n1", "n0", "RES_RELOC"), Reloc(0, 21, "nfs-r1")}),
       ""},
      {"relocate twice on one target",
       Base(kGood, {Unreg(2, 11, "nfs-r1", "n0", "n1", "NODE_CRASHED"), Reloc(1, 12, "nfs-r1"),
                    Unreg(0, 13, "nfs-r1", "n0", "n1", "NODE_CRASHED"), Reloc(1, 14, "nfs-r1")}),
       "relocate ran twice for one transition of nfs-r1 to n1"},
      {"master repeats its unregister after a rebuild, one start",
       Base(kGood, {Unreg(2, 11, "nfs-r1", "n0", "n1", "NODE_CRASHED"),
                    Unreg(2, 12, "nfs-r1", "n0", "n1", "NODE_CRASHED"), Reloc(1, 13, "nfs-r1")}),
       ""},
      {"agent unregisters twice",
       Base(kGood, {Unreg(0, 11, "nfs-r1", "n0", "n1", "RES_RELOC"),
                    Unreg(0, 12, "nfs-r1", "n0", "n1", "RES_RELOC")}),
       "unregister ran twice for one transition of nfs-r1"},
      {"broken cleanup back onto the failed target",
       Base(kGood, {Reloc(1, 10, "nfs-r1"), Unreg(2, 11, "nfs-r1", "broken", "n1", "RES_BROKEN"),
                    Reloc(1, 12, "nfs-r1")}),
       ""},
      {"two reboots for one crash",
       Base(kGood, {Crash(1, 10, "n0", "c1"), Crash(2, 10.1, "n0", "c1"), Reboot(0, 11),
                    Reboot(0, 12)}),
       "second reboot of node n0 for its crash as client c1"},
      {"two crashes, two reboots",
       Base(kGood, {Crash(1, 10, "n0", "c1"), Reboot(0, 11), Crash(1, 30, "n0", "c2"),
                    Reboot(0, 29)}),
       ""},
      {"reboot without a crash", Base(kGood, {Crash(1, 10, "n1", "c1"), Reboot(0, 11)}),
       "reboot of node n0 without a crash"},
  };
  // A move while locked out.
  {
    AuditInput in =
        Base(kGood, {Unreg(2, 15, "nfs-r1", "n0", "n1", "NODE_CRASHED"), Reloc(1, 16, "nfs-r1")});
    in.lockouts = {{10, 20}};
    cases.push_back({"evacuation inside a lockout", in, "nfs-r1 moved while the cluster was locked"});
    in.lockouts = {{10, 14}, {17, std::nullopt}};
    cases.push_back({"evacuation between lockouts", in, ""});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fails = Audit(c.in);
    if (*c.want == '\0') {
      EXPECT_THAT(fails, testing::IsEmpty());
    } else {
      ASSERT_EQ(fails.size(), 1u) << testing::PrintToString(fails);
      EXPECT_THAT(fails[0], testing::HasSubstr(c.want));
    }
  }
}

TEST(AuditTest, FailureNamesTheRecord) {
  auto fails = Audit(Base(kGood, {Reloc(1, 12, "nfs-r1"), Reloc(1, 14, "nfs-r1")}));
  ASSERT_EQ(fails.size(), 1u);
  EXPECT_THAT(fails[0], testing::HasSubstr(R"("t":14)"));
  EXPECT_THAT(fails[0], testing::HasSubstr(R"("t":12)"));
}

TEST(AuditTest, LockoutPeriodsFromLogs) {
  std::vector<json> lines = {
      {{"time", "2027-01-05T00:00:20Z"}, {"msg", "x"}, {"lockout_status", "none"}},
      {{"time", "2027-01-05T00:00:10Z"}, {"msg", "x"}, {"lockout_status", "soft"}},
      {{"time", "2027-01-05T00:00:15.5Z"}, {"msg", "x"}, {"lockout_status", "hard"}},
      {{"time", "2027-01-05T00:00:30Z"}, {"msg", "unrelated"}},
      {{"time", "2027-01-05T00:00:40Z"}, {"msg", "x"}, {"lockout_status", "soft"}},
  };
  auto p = LockoutPeriodsFromLogs(lines);
  ASSERT_EQ(p.size(), 2u);
  const double base = 1799107200;  // 2027-01-05T00:00:00Z
  EXPECT_DOUBLE_EQ(p[0].from, base + 10);
  ASSERT_TRUE(p[0].to.has_value());
  EXPECT_DOUBLE_EQ(*p[0].to, base + 20);
  EXPECT_DOUBLE_EQ(p[1].from, base + 40);
  EXPECT_FALSE(p[1].to.has_value());
}

}  // namespace
}  // namespace korvel::e2e
