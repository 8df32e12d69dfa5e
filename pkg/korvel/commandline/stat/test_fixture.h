// Test support: a store seeded with a cluster state, heartbeat keys and a leader, reached
// through a Faulty client whose settings name the cluster.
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

}  // namespace korvel::stat::testing
