// The writers and the comparison of node annotations. A node keeps three runtime
// annotations up to date itself (its capabilities, the package version, its host name):
// Make builds them for a node that joins, UpdateRuntime fills a node_set_annotations
// request with what changed, and Patch applies a guarded change on the master's side,
// comparing values by their meaning (equal).
// Stateless; callable from any thread. The maps passed in must not be used by others
// during a call.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/korvel/proto/annotations.h"
#include "pkg/korvel/proto/capabilities.h"
#include "pkg/korvel/proto/outbox_message.h"

namespace korvel::annotations {

// Where the host name comes from: the operating system, or a test's own answer; nothing
// when it cannot be obtained.
using HostnameSource = std::function<std::optional<std::string>()>;
std::optional<std::string> OSHostname();

// The runtime annotations of this node: "node-capabilities" and "package-version" always,
// "node-hostname" when the host name can be obtained.
proto::Annotations Make(const HostnameSource& hostname = OSHostname);

// The runtime annotations whose current value (an absent map reads as empty) is out of
// date, with the values they should have.
proto::Annotations getRuntimeDiff(const proto::Annotations* current,
                                  const HostnameSource& hostname = OSHostname);

// Fills payload (its Annotations made empty and NodeId set by the caller) when the runtime
// annotations need an update and returns true; false leaves it untouched. Without
// "ob:nsag" in cluster_caps the payload carries every current annotation with the changed
// values written over them; with it, a guard of the changed keys' current values ("" when
// absent) and only the changed values.
bool UpdateRuntime(proto::NodeSetAnnotations& payload, const proto::Annotations* current,
                   const proto::Capabilities& cluster_caps,
                   const HostnameSource& hostname = OSHostname);

// Applies patch to target when every guard entry equals (by `equal`) target's value for
// that key ("" when absent) and returns true; otherwise false with target unchanged.
// A patch adds or replaces keys, never removes them.
bool Patch(proto::Annotations& target, const proto::Annotations& guard,
           const proto::Annotations& patch);

// Values compared by meaning: "node-roles" as role lists, "node-capabilities" as
// capability lists (same length, every entry of b in a), anything else as exact text.
bool equal(std::string_view key, std::string_view a, std::string_view b);

}  // namespace korvel::annotations
