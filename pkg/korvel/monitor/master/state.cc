/*
 * Keeps the master's copy of the cluster behind one reader-writer lock and works out where
 * resources go when they must leave a node or the broken set. Changes made through a Resources
 * handle collect node ids in the cluster's dirty set, and Save and Serialize turn that set into
 * version bumps just before the record is written. A scheduling call copies what it needs into a
 * snapshot under the read lock, releases it, then runs the script and filters the result in
 * schedule. The outcome touches the cluster only when the caller passes an evacuation's decision
 * to ApplyScheduleDecision.
 */
#include "pkg/korvel/monitor/master/state.h"

#include <algorithm>
#include <map>

#include "pkg/base/text.h"
#include "pkg/korvel/commandline/stat/resources.h"
#include "pkg/korvel/kvclient/cluster/state.h"
#include "pkg/logging/component.h"

namespace korvel::master {
namespace {

#ifndef NDEBUG
// The States whose lock this thread holds: taking one of them again would deadlock (or,
// for a reader, could wait behind a writer that waits for it).
thread_local std::vector<const void*> tlsHeld;
#endif

// Runs before the mutex is touched, so a nested call panics instead of blocking. The check is by
// address and ignores the mode: a read inside a read is refused too, while two different States
// may be held at once.
void enter(const void* s) {
#ifndef NDEBUG
  if (std::find(tlsHeld.begin(), tlsHeld.end(), s) != tlsHeld.end()) {
    logging::Entry().Panic("master state: re-entrant call from inside a State callback");
  }
  tlsHeld.push_back(s);
#else
  (void)s;
#endif
}

void leave(const void* s) {
#ifndef NDEBUG
  // The entry must exist, since erasing the end iterator is undefined; enter pushed it on this
  // same thread, so a lock has to be destroyed on the thread that made it.
  tlsHeld.erase(std::find(tlsHeld.begin(), tlsHeld.end(), s));
#else
  (void)s;
#endif
}

}  // namespace

// Scoped guard for State's mutex: shared when kShared is true, exclusive otherwise. Release in the
// destructor covers the early returns in State's methods as well.
template <bool kShared>
class State::lock {
 public:
  explicit lock(const State& s) : s_(s) {
    enter(&s_);
    if constexpr (kShared) {
      s_.mu_.lock_shared();
    } else {
      s_.mu_.lock();
    }
  }
  ~lock() {
    if constexpr (kShared) {
      s_.mu_.unlock_shared();
    } else {
      s_.mu_.unlock();
    }
    leave(&s_);
  }

 private:
  const State& s_;
};

// What a scheduling operation copied under the read lock.
struct State::snapshot {
  kind k;
  std::string source;               // the node the resources leave; empty for broken ones
  scheduler::Resources resources;   // what the script places
  scheduler::Resources unlistable;  // what the resource list cannot carry
  scheduler::Nodes candidates;
  std::set<std::string> registered;  // every registered node id
};

void Resources::Update(const std::string& name, const globalstate::Resource& r) {
  if (content_ == nullptr) return;
  (*content_)[name] = r.Clone();
  setDirty_();
}

void Resources::Delete(std::string_view name) {
  if (content_ == nullptr) return;
  // An absent name still falls through to setDirty_, so the node's version rises although its list
  // is unchanged.
  auto it = content_->find(std::string(name));
  if (it != content_->end()) content_->erase(it);
  setDirty_();
}

void Resources::Clear() {
  if (content_ == nullptr) return;
  *content_ = globalstate::ResourceMap{};
  setDirty_();
}

// The handle points straight into the node's entry and its callback holds this Cluster's address,
// so it must not outlive the Modify callback or the node's registration.
Resources Cluster::ModifyResources(std::string_view nodeId) {
  auto it = Nodes.find(std::string(nodeId));
  if (it == Nodes.end()) return Resources(nullptr, nullptr);
  return Resources(&it->second.Resources.Content, setDirty(it->first));
}

std::function<void()> Cluster::setDirty(std::string nodeId) {
  return [this, id = std::move(nodeId)] { dirty_.insert(id); };
}

// However many changes a node saw, it gets one increment per call: two updates and a delete on a
// node at version 4 leave one id in the set and give version 5. Ids of nodes removed in the
// meantime are skipped and dropped with the rest.
void Cluster::updateResourcesVersion() {
  if (!Capabilities.Contain(proto::kCapObRlg)) return;
  for (const auto& id : dirty_) {
    auto it = Nodes.find(id);
    if (it != Nodes.end()) ++it->second.Resources.Version;
  }
  resetDirty();
}

State::State(std::shared_ptr<keyvalue::Interface> client, base::Clock& clock, StateOptions opts)
    : client_(std::move(client)),
      clock_(clock),
      opts_(std::move(opts)),
      log_(logging::NewComponent("master_state", this)),
      cluster_(globalstate::NewCluster()) {}

base::Error State::Load(const base::Context& ctx) {
  // The store is read before the lock is taken, so other tasks can go on reading the old copy
  // during the request.
  auto loaded = cluster::LoadState(ctx, *client_);
  if (!loaded) return loaded.error();
  writeLock l(*this);
  cluster_ = Cluster(std::move(*loaded));
  return nullptr;
}

base::Error State::Save(const base::Context& ctx) {
  // Exclusive although the record is only sent out, because the version bump changes the nodes and
  // the dirty set.
  writeLock l(*this);
  cluster_.updateResourcesVersion();
  return cluster::StoreState(ctx, *client_, cluster_);
}

base::Result<keyvalue::KeyValue> State::Serialize() {
  writeLock l(*this);
  cluster_.updateResourcesVersion();
  return cluster::PrepareState(cluster_);
}

void State::Read(const std::function<void(const globalstate::Cluster&)>& f) const {
  readLock l(*this);
  f(cluster_);
}

bool State::ReadNode(std::string_view nodeId,
                     const std::function<void(const globalstate::Node&)>& f) const {
  readLock l(*this);
  auto it = cluster_.Nodes.find(std::string(nodeId));
  if (it == cluster_.Nodes.end()) return false;
  f(it->second);
  return true;
}

void State::Modify(const std::function<void(Cluster&)>& f) {
  writeLock l(*this);
  f(cluster_);
}

bool State::ModifyNode(std::string_view nodeId, const std::function<void(globalstate::Node&)>& f) {
  writeLock l(*this);
  auto it = cluster_.Nodes.find(std::string(nodeId));
  if (it == cluster_.Nodes.end()) return false;
  f(it->second);
  return true;
}

void State::ForEachNode(const std::function<void(const std::string&, globalstate::Node&)>& f) {
  writeLock l(*this);
  for (auto& [id, node] : cluster_.Nodes) f(id, node);
}

bool State::NodeContainsResources(std::string_view nodeId) const {
  readLock l(*this);
  auto node = cluster_.Nodes.find(std::string(nodeId));
  if (node == cluster_.Nodes.end()) return false;
  // The node's own list settles it first. After that only a source with a non-empty map counts: if
  // the sole entry for the node is an emptied map from one source, the answer is false.
  if (!node->second.Resources.Content.empty()) return true;
  auto to = cluster_.Transition.find(nodeId);
  if (to == cluster_.Transition.end()) return false;
  return std::any_of(to->second.begin(), to->second.end(),
                     [](const auto& source) { return !source.second.empty(); });
}

bool State::NodeContainsResource(std::string_view nodeId, std::string_view name) const {
  readLock l(*this);
  auto node = cluster_.Nodes.find(std::string(nodeId));
  return node != cluster_.Nodes.end() && node->second.Resources.Content.contains(std::string(name));
}

bool State::TransitionComplete(std::string_view nodeId) const {
  readLock l(*this);
  return cluster_.Transition.Complete(nodeId);
}

void State::UpdateResourceMetrics() const {
  std::map<std::string, uint64_t> counts;
  {
    // The lock covers the counting only; the gauge is set from the local map after release.
    readLock l(*this);
    counts = stat::GetTotalResourcesSummary(cluster_.Nodes);
  }
  (opts_.metrics != nullptr ? *opts_.metrics : instrumentation::Default())
      .SetRegisteredResources(counts);
}

State::ScheduleResult State::ScheduleResourcesFromNode(const base::Context& ctx,
                                                       scripting::Interface& scripts,
                                                       std::string_view nodeId,
                                                       const std::vector<std::string>& candidates) {
  snapshot s{.k = kind::fromNode, .source = std::string(nodeId)};
  {
    readLock l(*this);
    auto node = cluster_.Nodes.find(s.source);
    if (node == cluster_.Nodes.end()) return std::nullopt;
    s.resources = node->second.Resources.Content;
    auto to = cluster_.Transition.find(nodeId);
    if (to != cluster_.Transition.end()) {
      // Resources still on their way to this node must leave with it, because
      // ApplyScheduleDecision later drops every transition to it.
      for (const auto& [source, resources] : to->second) {
        for (const auto& [name, r] : resources) s.resources[name] = r.Clone();
      }
    }
    takeCandidates(s, candidates);
  }
  return schedule(ctx, scripts, std::move(s));
}

State::ScheduleResult State::ScheduleSingleResource(const base::Context& ctx,
                                                    scripting::Interface& scripts,
                                                    std::string_view nodeId, std::string_view name,
                                                    const std::vector<std::string>& candidates) {
  snapshot s{.k = kind::single, .source = std::string(nodeId)};
  {
    readLock l(*this);
    auto node = cluster_.Nodes.find(s.source);
    if (node == cluster_.Nodes.end()) return std::nullopt;
    // Only the node's own list is searched, so a resource still in transition to the node yields
    // no decision.
    auto r = node->second.Resources.Content.find(std::string(name));
    if (r == node->second.Resources.Content.end()) return std::nullopt;
    s.resources.emplace(r->first, r->second.Clone());
    takeCandidates(s, candidates);
  }
  return schedule(ctx, scripts, std::move(s));
}

State::ScheduleResult State::ScheduleBrokenResources(const base::Context& ctx,
                                                     std::string_view name,
                                                     scripting::Interface& scripts,
                                                     const std::vector<std::string>& candidates) {
  snapshot s{.k = kind::broken};
  {
    readLock l(*this);
    // An unknown name leaves the snapshot empty, which schedule turns into no decision. The source
    // stays empty here, so schedule skips the "node it leaves" check.
    if (name.empty()) {
      s.resources = cluster_.Broken;
    } else if (auto r = cluster_.Broken.find(std::string(name)); r != cluster_.Broken.end()) {
      s.resources.emplace(r->first, r->second.Clone());
    }
    takeCandidates(s, candidates);
  }
  return schedule(ctx, scripts, std::move(s));
}

void State::takeCandidates(snapshot& s, const std::vector<std::string>& candidates) const {
  // Every registered id is kept, not just the candidates, so schedule can check the script's
  // targets without the lock. A target that is registered but was not a candidate therefore
  // passes.
  for (const auto& [id, node] : cluster_.Nodes) s.registered.insert(id);
  for (const auto& id : candidates) {
    auto node = cluster_.Nodes.find(id);
    if (node == cluster_.Nodes.end() || node->second.Status != proto::kNodeStatusOk) continue;
    // Only a single move filters out its own node here. In an evacuation a listed source with
    // status ok stays a candidate, and schedule refuses whatever is placed on it.
    if (s.k == kind::single && id == s.source) continue;
    s.candidates[id] = scheduler::Node{node->second.Address, node->second.Annotations.Clone()};
  }
  for (auto it = s.resources.begin(); it != s.resources.end();) {
    if (scheduler::Listable(it->first, it->second)) {
      ++it;
    } else {
      // The iterator steps past the element before extract unlinks it, which keeps the loop valid;
      // the node handle moves the record without a copy.
      s.unlistable.insert(s.resources.extract(it++));
    }
  }
}

State::ScheduleResult State::schedule(const base::Context& ctx, scripting::Interface& scripts,
                                      snapshot s) {
  if (s.resources.empty() && s.unlistable.empty()) return std::nullopt;
  Decision d;
  // With only unlistable resources the script is not run, and the decision is built from the
  // refusals below alone.
  if (!s.resources.empty()) {
    scheduler::legacyScheduler sched(scripts, clock_, opts_.tempDir);
    auto placed = sched.ScheduleResources(ctx, s.resources, s.candidates);
    if (!placed) return placed;
    d = std::move(**placed);
  }
  // What cannot be carried out goes to broken, or, for the single resource, stays put.
  auto refuse = [&](const std::string& name, globalstate::Resource r, std::string why,
                    std::string_view target) {
    logging::Entry log = log_.WithFields({{"resource_id", name}, {"reason", why}});
    if (!s.source.empty()) log = log.WithField("node_id", s.source);
    if (!target.empty()) log = log.WithField("target_node_id", target);
    // Returning before AddBrokenItem leaves the resource out of the decision altogether, so a
    // refused single move gives a decision that is present but empty, not nullopt.
    if (s.k == kind::single) {
      log.Warn("resource cannot be relocated, it stays on its node");
      return;
    }
    log.Warn("resource cannot be placed, moving it to broken");
    r.SetBroken(why, clock_);
    d.AddBrokenItem(name, std::move(r));
  };
  // Refusal works on a whole target at a time. When evacuating a, if the script puts r1 on a and
  // r2 on b, the entry for a is erased and r1 becomes broken, while b keeps r2.
  for (auto target = d.Relocation.begin(); target != d.Relocation.end();) {
    std::string why;
    if (!s.registered.contains(target->first)) {
      why = fmt::format("scheduler placed resource on unregistered node {}",
                        base::Quote(target->first));
    } else if (s.k != kind::broken && target->first == s.source) {
      why = fmt::format("scheduler placed resource on node {} which it leaves",
                        base::Quote(target->first));
    }
    if (why.empty()) {
      ++target;
      continue;
    }
    // The entry is erased only after this loop, because refuse still reads the target's name and
    // takes the records out of its map.
    for (auto& [name, r] : target->second) refuse(name, std::move(r), why, target->first);
    target = d.Relocation.erase(target);
  }
  for (auto& [name, r] : s.unlistable) {
    refuse(name, std::move(r), "resource name or path holds a line break", "");
  }
  return d;
}

// The decision must come from ScheduleResourcesFromNode for this same source, with the node's
// resources unchanged since. The whole list is cleared below, so a resource missing from the
// decision would be left in neither the list, a transition nor the broken set.
void State::ApplyScheduleDecision(std::string_view source, const Decision& d) {
  writeLock l(*this);
  auto node = cluster_.Nodes.find(std::string(source));
  if (node == cluster_.Nodes.end()) {
    log_.WithField("node_id", source).Warn("schedule decision for an unregistered node ignored");
    return;
  }
  for (const auto& [target, resources] : d.Relocation) {
    cluster_.Transition.Add(source, target, resources);
  }
  for (const auto& [name, r] : d.Broken) cluster_.Broken[name] = r.Clone();
  node->second.Status = proto::kNodeStatusOk;
  node->second.PendingClientId.clear();
  // Clearing through the handle rather than on the node directly is what marks the source dirty,
  // so its version rises at the next write.
  cluster_.ModifyResources(source).Clear();
  // Transitions are keyed by target first, so this removes what was heading to the source and
  // leaves the entries added above. If a owned r1 and awaited r2 from c, and both were placed on
  // b, Transition[b][a] holds r1 and r2 and Transition[a] goes.
  if (auto to = cluster_.Transition.find(source); to != cluster_.Transition.end()) {
    cluster_.Transition.erase(to);
  }
}

}  // namespace korvel::master
