/*
 * Keeps a cached cluster state behind a shared mutex and looks nodes up in it. ReadNode tries the
 * cache, loads once on a miss, and tries again.
 */
#include "pkg/heartbeat/state.h"

#include <mutex>

#include "pkg/korvel/kvclient/cluster/state.h"

namespace korvel::heartbeat {

base::Error State::Load(const base::Context& ctx) {
  // The store is read before the lock is taken, so lookups in the old copy do not wait for it.
  auto c = cluster::LoadState(ctx, *client_);
  if (!c) return c.error();
  std::unique_lock l(mu_);
  cluster_ = std::move(*c);
  return nullptr;
}

bool State::find(std::string_view nodeId, const std::function<void(const globalstate::Node&)>& fn) {
  std::shared_lock l(mu_);
  if (!cluster_) return false;
  auto it = cluster_->Nodes.find(std::string(nodeId));
  if (it == cluster_->Nodes.end()) return false;
  fn(it->second);
  return true;
}

bool State::ReadNode(const base::Context& ctx, std::string_view nodeId,
                     const std::function<void(const globalstate::Node&)>& fn) {
  if (find(nodeId, fn)) return true;
  // No lock is held here; Load takes mu_ exclusively and would deadlock under a read lock.
  if (Load(ctx)) return false;
  return find(nodeId, fn);
}

}  // namespace korvel::heartbeat
