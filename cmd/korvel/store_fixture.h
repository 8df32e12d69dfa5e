// Test support: the test host's store fixture (KORVEL_TEST_STORE) holding what an in-memory
// store holds, so a test can seed the host from records written by the product's own code.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "pkg/keyvalue/backend/fake/client.h"
#include "pkg/korvel/kvclient/zlib_stream.h"

namespace korvel::tool::testing {

// Every key of store (the system's records as text, marked for encoding), with the local node
// and the leading metadata server's node.
inline nlohmann::json FixtureOf(keyvalue::fake::Client& store, const std::string& leader) {
  auto all = store.Get(base::Background(), "", {keyvalue::WithPrefix()});
  nlohmann::json keys = nlohmann::json::array();
  if (all) {
    for (const auto& kv : all->Kvs) {
      const bool record = kv.Key.rfind("/ha/korvel/", 0) == 0;
      auto text = record ? kvclient::Inflate(kv.Value) : base::Result<std::string>(kv.Value);
      keys.push_back({{"key", kv.Key}, {"value", text.value_or("")}, {"encode", record}});
    }
  }
  return {{"node_id", store.GetNodeId()},
          {"node_address", store.GetNodeAddress()},
          {"leader", leader},
          {"keys", keys}};
}

}  // namespace korvel::tool::testing
