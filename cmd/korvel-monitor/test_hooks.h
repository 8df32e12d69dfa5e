// The master's hook scripts of a site, for the daemon's tests and benchmarks that run it on
// the test host: each records its run in hooks.log beside the scripts' directory; "schedule"
// places every resource on the candidate that has been given the fewest so far.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace korvel::korvel_monitor {

// Writes the scripts into dir/hooks and returns that directory.
inline std::filesystem::path WriteMasterHooks(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  const fs::path hooks = dir / "hooks";
  fs::create_directories(hooks);
  const std::string log = (dir / "hooks.log").string();
  const std::map<std::string, std::string> scripts = {
      {"revoke", "echo \"revoke $CLUSTER_NAME $CLIENT_ID\" >> " + log},
      {"notify", "echo \"notify $EVENT $SRC_NODE_ID\" >> " + log},
      {"node_crash", "echo \"node_crash $SRC_NODE_ID\" >> " + log},
      {"unregister", "echo \"unregister $RESOURCE $SRC_NODE $DST_NODE $EVENT\" >> " + log},
      {"schedule", R"(nodes=$(cut -d' ' -f2 "$NODE_LIST_FILE" | sort)
[ -n "$nodes" ] || exit 0
count=$(printf '%s\n' "$nodes" | wc -l)
i=0
while IFS= read -r name && read -r priority && read -r path; do
  node=$(printf '%s\n' "$nodes" | sed -n "$((i % count + 1))p")
  printf 'relocate %s %s\n' "$node" "$name"
  i=$((i + 1))
done < "$RESOURCE_LIST_FILE"
echo "schedule $i" >> )" +
                       log},
  };
  for (const auto& [name, body] : scripts) {
    const fs::path p = hooks / name;
    std::ofstream(p) << "#!/bin/sh\nPATH=/usr/bin:/bin\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
  }
  return hooks;
}

}  // namespace korvel::korvel_monitor
