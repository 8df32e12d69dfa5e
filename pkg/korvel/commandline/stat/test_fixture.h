// Test support: a store seeded with a cluster state, heartbeat keys and a leader, reached
// through a Faulty client whose settings name the cluster, and the cluster the golden forms
// show.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pkg/keyvalue/backend/fake/client.h"
#include "pkg/keyvalue/backend/fake/faulty.h"
#include "pkg/korvel/globalstate/cluster.h"
#include "pkg/korvel/kvclient/cluster/state.h"

namespace korvel::stat::testing {

inline const base::Context kBg = base::Background();

struct Store {
  std::shared_ptr<keyvalue::fake::Client> inner = std::make_shared<keyvalue::fake::Client>();
  std::shared_ptr<keyvalue::fake::Faulty> kv = std::make_shared<keyvalue::fake::Faulty>(inner);

  // The local node, the cluster name and (when not empty) the leading node.
  Store(const std::string& local, const std::string& address, const std::string& name,
        const std::string& leader) {
    inner->SetNode(local, address);
    kv->SetConfig(keyvalue::config::Backend{
        .BelvarinKV = keyvalue::config::BelvarinKVConfig{.ClusterName = name}});
    if (!leader.empty()) {
      inner->SetMembers({keyvalue::Member{
          .Endpoints = {"127.0.0.1:1"}, .Status = keyvalue::MemberStatusLeader, .NodeId = leader}});
    }
  }

  void State(const globalstate::Cluster& c) { EXPECT_FALSE(cluster::StoreState(kBg, *kv, c)); }
  void Heartbeat(const std::string& key) { EXPECT_FALSE(kv->Put(kBg, key, "1")); }
};

inline std::string HeartbeatKey(const std::string& node) {
  return "/ha/client/" + node + "/c1/heartbeat";
}

inline globalstate::Resource Res(int64_t prio, std::string path) {
  return globalstate::Resource{.Priority = prio, .Path = std::move(path)};
}

inline globalstate::Resource BrokenRes(int64_t prio, std::string msg, base::Time at,
                                       bool deleteOnFailure = false) {
  globalstate::Resource r{.Priority = prio};
  r.Broken = globalstate::Broken{};
  r.Broken->Msg = std::move(msg);
  r.Broken->Timestamp = at;
  r.Broken->DeleteOnRelocationFailure = deleteOnFailure;
  return r;
}

inline const std::string kA = "00000000000000a1";
inline const std::string kB = "00000000000000b2";
inline const std::string kC = "00000000000000c3";

// Three nodes: the local one leading, a pending one with a heartbeat, one without a heartbeat
// key; NFS and ISCSI resources, one broken, one moving off the pending node, one moving out of
// the broken set; a name without a type; a soft lockout.
inline globalstate::Cluster GoldenCluster() {
  auto c = globalstate::NewCluster();
  c.Lockout = "soft";
  c.Nodes[kA] = globalstate::NewNodeBuilder()
                    .Address("10.0.0.1")
                    .Annotations({{"node-roles", "nfs,iscsi"},
                                  {"node-disable-roles", "no"},
                                  {"node-hostname", "alpha-1"}})
                    .Resources({{"nfs-share1", Res(10, "/exports/share1")},
                                {"iscsi-lun0", Res(0, "/dev/lun0")}})
                    .Build();
  c.Nodes[kB] = globalstate::NewNodeBuilder()
                    .Address("10.0.0.2")
                    .Status("pending")
                    .Annotations({{"node-roles", "nfs"}, {"node-disable-roles", "yes"}})
                    .Resources({{"nfs-share2", Res(5, "/exports/share2")}})
                    .Build();
  c.Nodes[kB].SuspendTokens.push_back(
      {{"t1", "maintenance"}, base::Time::Date(2026, 11, 30, 8, 0, 0, 0)});
  c.Nodes[kC] = globalstate::NewNodeBuilder()
                    .Address("10.0.0.3")
                    .Resources({{"plain", Res(1, "/plain")}})
                    .Build();
  c.Broken["iscsi-lun7"] = BrokenRes(3, "no target", base::Time(), true);
  c.Transition.Add(kB, kC, {{"nfs-share2", Res(5, "/exports/share2")}});
  c.Transition.Add("broken", kA,
                   {{"nfs-share3", BrokenRes(7, "relocation failed",
                                             base::Time::Date(2026, 12, 1, 10, 0, 0, 500000000))}});
  return c;
}

inline Store GoldenStore() {
  Store s(kA, "10.0.0.1", "alpha", kA);
  s.State(GoldenCluster());
  s.Heartbeat(HeartbeatKey(kA));
  s.Heartbeat(HeartbeatKey(kB));
  return s;
}

}  // namespace korvel::stat::testing
