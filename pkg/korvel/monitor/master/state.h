// State: the master's in-memory copy of the cluster state and the only way the master's code
// reads or changes it. One State belongs to one master loop: made empty over the loop's
// key-value client, loaded at the loop's start, dropped with the loop (a restarted loop
// loads the stored record again, so nothing in memory outlives a master-side error).
//
// Every operation takes the reader-writer lock itself, in the mode its comment names; a
// callback runs while the lock is held. The lock is not re-entrant: a callback must not call
// State again (a programming error that aborts with "master state: re-entrant call" in
// builds without NDEBUG, instead of deadlocking). Load must succeed before anything else.
// Nothing here writes the store except Load's read and Save's put.
//
// The three scheduling operations copy resources and candidates under the read lock and
// run the "schedule" script with no lock held; they change nothing. What the script decides
// is carried out only where it can be: a resource placed on an unregistered node or on the
// node it leaves, or one whose name or path holds a line break (which the resource list
// cannot carry), goes to the decision's broken part in an evacuation or a broken-resource
// placement, and stays where it runs when it is the single resource asked for.
//
// Unregistered node ids and resource names get safe answers: false, no decision, no change.
//
// Threads: the master loop's task calls everything; other tasks read (Read, ReadNode, the
// queries) at the same time.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/instrumentation/metrics.h"
#include "pkg/keyvalue/interface.h"
#include "pkg/korvel/globalstate/cluster.h"
#include "pkg/korvel/monitor/scheduler/scheduler.h"
#include "pkg/logging/logger.h"
#include "pkg/scripting/interface.h"

namespace korvel::master {

// A short-lived handle on one node's resource list: each change marks the node dirty, so
// its resource-list version is raised at the next write. Used only inside State::Modify.
// The handle of an unregistered node changes nothing.
class Resources {
 public:
  // Stores a copy of r under name, replacing any entry.
  void Update(const std::string& name, const globalstate::Resource& r);
  // Removes the name (absent is no error).
  void Delete(std::string_view name);
  // Installs a new empty list.
  void Clear();

 private:
  friend class Cluster;
  Resources(globalstate::ResourceMap* content, std::function<void()> setDirty)
      : content_(content), setDirty_(std::move(setDirty)) {}

  globalstate::ResourceMap* content_;  // null for an unregistered node
  std::function<void()> setDirty_;
};

// The cluster state as the master changes it: the record plus the nodes whose resource
// list changed since the last version bump.
class Cluster : public globalstate::Cluster {
 public:
  Cluster() = default;
  explicit Cluster(globalstate::Cluster c) : globalstate::Cluster(std::move(c)) {}

  Resources ModifyResources(std::string_view nodeId);
  // Node ids marked since the last bump (not part of the stored record).
  const std::set<std::string, std::less<>>& Dirty() const { return dirty_; }

 private:
  friend class State;
  std::function<void()> setDirty(std::string nodeId);
  void resetDirty() { dirty_.clear(); }
  // With "ob:rlg": +1 for every dirty node still registered, then the set is dropped.
  // Without it nothing changes, so the changes count once the capability comes.
  void updateResourcesVersion();

  std::set<std::string, std::less<>> dirty_;
};

// The seams of a State; each null or empty member takes the product's default.
struct StateOptions {
  instrumentation::Metrics* metrics = nullptr;  // process-wide metrics
  std::string tempDir;                          // scheduler::TempDir()
};

class State {
 public:
  using Decision = scheduler::Decision;
  using ScheduleResult = base::Result<std::optional<Decision>>;

  // clock: the broken marks' time stamps.
  State(std::shared_ptr<keyvalue::Interface> client, base::Clock& clock, StateOptions opts = {});
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // Reads the stored record and installs it (write lock only to install), with no dirty
  // node; on failure the copy stays as it was.
  base::Error Load(const base::Context& ctx);
  // Raises the versions, then puts the record unguarded; the write lock is held until the
  // put returns. The raised versions are not undone when the put fails.
  base::Error Save(const base::Context& ctx);
  // Raises the versions, then the record as one item of a multi-key write (write lock).
  base::Result<keyvalue::KeyValue> Serialize();

  void Read(const std::function<void(const globalstate::Cluster&)>& f) const;
  // Calls f with the node when registered; whether it was.
  bool ReadNode(std::string_view nodeId,
                const std::function<void(const globalstate::Node&)>& f) const;
  void Modify(const std::function<void(Cluster&)>& f);
  // As ReadNode, for changes; marks nothing dirty.
  bool ModifyNode(std::string_view nodeId, const std::function<void(globalstate::Node&)>& f);
  // Every node, in no fixed order (write lock).
  void ForEachNode(const std::function<void(const std::string&, globalstate::Node&)>& f);

  // True when the node's own list is not empty or resources are in transition to it.
  bool NodeContainsResources(std::string_view nodeId) const;
  bool NodeContainsResource(std::string_view nodeId, std::string_view name) const;
  // False while some transition from the node still holds a resource.
  bool TransitionComplete(std::string_view nodeId) const;
  // Refreshes the registered_resources gauge from the nodes' own lists.
  void UpdateResourceMetrics() const;

  // Every resource of the node (its own list, then those in transition to it, which win a
  // duplicate name) placed on the candidates that are registered and "ok".
  ScheduleResult ScheduleResourcesFromNode(const base::Context& ctx, scripting::Interface& scripts,
                                           std::string_view nodeId,
                                           const std::vector<std::string>& candidates);
  // One resource of the node's own list, placed on the candidates other than the node.
  ScheduleResult ScheduleSingleResource(const base::Context& ctx, scripting::Interface& scripts,
                                        std::string_view nodeId, std::string_view name,
                                        const std::vector<std::string>& candidates);
  // The named broken resource, or every one when name is empty.
  ScheduleResult ScheduleBrokenResources(const base::Context& ctx, std::string_view name,
                                         scripting::Interface& scripts,
                                         const std::vector<std::string>& candidates);

  // Records an evacuation: Transition[target][source] = the decision's map for each target,
  // the broken part into the broken set, the source "ok" with no pending client id and an
  // empty list (marked dirty), and every transition to the source dropped. The decision's
  // records are copied, so the caller may still read it.
  void ApplyScheduleDecision(std::string_view source, const Decision& d);

 private:
  template <bool kShared>
  class lock;  // takes the lock after the re-entrancy check
  using readLock = lock<true>;
  using writeLock = lock<false>;
  enum class kind { fromNode, single, broken };
  struct snapshot;

  // Under the read lock: the registered ids, the candidates, and the resources split into
  // those the script can place and those the resource list cannot carry.
  void takeCandidates(snapshot& s, const std::vector<std::string>& candidates) const;
  // Without the lock: runs the scheduler and refuses what cannot be carried out.
  ScheduleResult schedule(const base::Context& ctx, scripting::Interface& scripts, snapshot s);

  const std::shared_ptr<keyvalue::Interface> client_;
  base::Clock& clock_;
  const StateOptions opts_;
  const logging::Entry log_;

  mutable std::shared_mutex mu_;  // guards cluster_ and everything reachable from it
  Cluster cluster_;
};

}  // namespace korvel::master
