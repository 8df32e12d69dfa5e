// Large cluster states for the benchmarks: `nodes` nodes of `resources` resources each,
// with the annotations, addresses and a few broken resources a real state carries.
#pragma once

#include <cstdio>
#include <string>

#include "pkg/korvel/kvclient/codec.h"

namespace korvel::bench {

inline proto::ClusterState MakeState(int nodes, int resources) {
  proto::ClusterState s;
  s.Capabilities = proto::SupportedCapabilities();
  for (int n = 0; n < nodes; ++n) {
    char id[17];
    std::snprintf(id, sizeof id, "%016x", 0x5eed0000 + n);
    proto::ClusterNode& node = s.Nodes[id];
    for (int r = 0; r < resources; ++r) {
      proto::ClusterResource res{
          r % 10, "/exports/node" + std::to_string(n) + "/share" + std::to_string(r), std::nullopt};
      if (r % 50 == 7)
        res.Broken = proto::Broken{{"start failed: <exit 1>", base::Time::Unix(1700000000)}, false};
      node.Resources["nfs-" + std::to_string(n) + "x" + std::to_string(r)] = std::move(res);
    }
    node.ResourcesVersion = 12 + n;
    node.Annotations = {{"node-capabilities", proto::SupportedCapabilities().ToString()},
                        {"package-version", "1.19.206"},
                        {"node-hostname", "storage-" + std::to_string(n)}};
    node.Address = "10.1." + std::to_string(n / 256) + "." + std::to_string(n % 256);
    node.Status = "ok";
    node.CrashHistory = {base::Time::Unix(1700000000, 123456789)};
  }
  s.Lockout = proto::LockoutState{"none"};
  return s;
}

}  // namespace korvel::bench
