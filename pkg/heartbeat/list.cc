/*
 * Reads the keys under the default locator's prefix in one Get and folds those that parse into a
 * map from node id to Ok. A failed read ends the call before a map is built, so an error is never
 * mistaken for an empty cluster.
 */
#include "pkg/heartbeat/list.h"

#include "pkg/heartbeat/locator.h"
#include "pkg/heartbeat/watcher.h"
#include "pkg/logging/component.h"

namespace korvel::heartbeat {

base::Result<std::map<std::string, Status>> List(const base::Context& ctx,
                                                 keyvalue::Interface& client) {
  const logging::Entry log = logging::SetParent(PackageLogger(), ctx);
  const auto locator = DefaultLocator();
  const std::string prefix = locator->Prefix();
  auto read = client.Get(ctx, prefix, {keyvalue::WithPrefix()});
  if (!read) {
    log.WithFields({{"error", read.error()}, {"prefix", prefix}})
        .Error("cannot get initial heartbeat state due to an error in the key-value store client");
    return base::Unexpected(read.error());
  }
  std::map<std::string, Status> out;
  // The prefix has no trailing slash, so a key such as /ha/clientele/e5/c1/heartbeat can be
  // returned too; Parse filters it out.
  for (const auto& kv : read->Kvs) {
    auto ids = locator->Parse(kv.Key, kv.Value);
    if (!ids) {
      log.WithField("key", kv.Key).Warn("key has invalid format, ignoring it");
      continue;
    }
    // Keys a1/c1 and a1/c2 both assign to "a1", so a node with several clients gives one entry.
    out[ids->NodeId] = Ok;
  }
  return out;
}

}  // namespace korvel::heartbeat
