/*
 * Keeps a node identity and a member list in one mutex-guarded Core and fans membership changes
 * out to watchers. A change runs through Core::Set, which settles the epoch, replaces the list and
 * pushes a clone into the pump of each registered watcher; the pump's thread then feeds that
 * watcher's channel. The Infrastructure object owns the Core and watchers refer to it weakly, so a
 * watcher may outlive it. Both ends of the relation take a pump off the list under the lock and
 * stop it afterwards.
 */
#include "pkg/keyvalue/backend/fake/infrastructure.h"

#include <algorithm>
#include <mutex>

#include "pkg/keyvalue/backend/fake/pump.h"
#include "pkg/logging/logger.h"

namespace korvel::keyvalue::fake {

namespace {
constexpr size_t kMemberChannelSlots = 32;
}

struct Infrastructure::Core {
  explicit Core(const KV& k) : kv(k) {}
  const KV& kv;

  // mu guards everything below.
  mutable std::mutex mu;
  std::string nodeId;
  std::string nodeAddress;
  MemberEvent members;
  std::vector<std::shared_ptr<Pump<MemberEvent>>> memberWatchers;  // in order of registration
  uint64_t epochGen = 0;

  // With mu held.
  void Set(const std::vector<Member>& list, bool alwaysAdvance) {
    bool advance = alwaysAdvance;
    if (!advance) {
      // The probe event holds the new list but epoch 0, so once members.Epoch is above 0 the two
      // differ in epoch whatever the lists hold.
      MemberEvent older{.Epoch = 0, .Members = list};
      advance = std::get<2>(members.Diff(older).LeaderChange());
    }
    if (advance) {
      // This takes the store's lock while mu is held, so code holding the store's lock must not
      // come back for mu.
      epochGen = kv.Generation();
      ++members.Epoch;
    }
    members.Members = list;
    // Pushing under mu gives every watcher the changes in the order they were made.
    for (const auto& w : memberWatchers) w->Push(members.Clone());
  }
};

namespace {

class memberWatcher : public MemberWatcher {
 public:
  explicit memberWatcher(std::weak_ptr<Infrastructure::Core> core) : core_(std::move(core)) {}
  ~memberWatcher() override { Close(); }

  base::Chan<MemberEvent> Chan() override { return eventch_; }
  base::Chan<base::Error> Error() override { return errs_; }

  base::Error Watch() override {
    if (pump_) logging::Entry().Panic("member watcher started twice");
    pump_ = std::make_shared<Pump<MemberEvent>>(eventch_);
    // If the owner is already gone, the pump runs idle, nothing arrives on the channel and the
    // call still succeeds.
    if (auto core = core_.lock()) {
      // Registering and queuing the first event under one lock leaves no gap in which a change
      // could be missed or overtake the current state.
      std::lock_guard<std::mutex> l(core->mu);
      core->memberWatchers.push_back(pump_);
      pump_->Push(core->members.Clone());
    }
    return nullptr;
  }

  void Close() override {
    // pump_ stays set after Close, so closing twice is harmless while a second Watch panics.
    if (!pump_) return;
    if (auto core = core_.lock()) {
      std::lock_guard<std::mutex> l(core->mu);
      auto& ws = core->memberWatchers;
      ws.erase(std::remove(ws.begin(), ws.end(), pump_), ws.end());
    }
    // The join happens after mu is released, so membership calls never wait for it.
    pump_->Stop();
  }

 private:
  const std::weak_ptr<Infrastructure::Core> core_;
  const base::Chan<MemberEvent> eventch_{kMemberChannelSlots};
  const base::Chan<base::Error> errs_{1};    // never delivers
  std::shared_ptr<Pump<MemberEvent>> pump_;  // set by Watch
};

}  // namespace

Infrastructure::Infrastructure(const KV& kv) : core_(std::make_shared<Core>(kv)) {}

Infrastructure::~Infrastructure() {
  // The list is emptied under the lock; a later Close then finds nothing to remove and repeats an
  // idempotent Stop.
  std::vector<std::shared_ptr<Pump<MemberEvent>>> ws;
  {
    std::lock_guard<std::mutex> l(core_->mu);
    ws.swap(core_->memberWatchers);
  }
  for (auto& w : ws) w->Stop();
}

base::Result<keyvalue::ClusterStatus> Infrastructure::ClusterStatus(const base::Context& ctx) {
  if (auto err = ctx.Err()) return base::Unexpected(err);
  std::lock_guard<std::mutex> l(core_->mu);
  auto leader = core_->members.GetLeader();
  if (!leader) return keyvalue::ClusterStatus{};
  return keyvalue::ClusterStatus{.LeaderId = leader->NodeId, .EpochGeneration = core_->epochGen};
}

std::unique_ptr<MemberWatcher> Infrastructure::NewMemberWatcher(const base::Context&) {
  return std::make_unique<memberWatcher>(core_);
}

std::string Infrastructure::GetNodeId() const {
  std::lock_guard<std::mutex> l(core_->mu);
  return core_->nodeId;
}

std::string Infrastructure::GetNodeAddress() const {
  std::lock_guard<std::mutex> l(core_->mu);
  return core_->nodeAddress;
}

void Infrastructure::SetNode(const std::string& nodeId, const std::string& nodeAddress) {
  std::lock_guard<std::mutex> l(core_->mu);
  core_->nodeId = nodeId;
  core_->nodeAddress = nodeAddress;
}

void Infrastructure::SetMembers(const std::vector<Member>& members) {
  std::lock_guard<std::mutex> l(core_->mu);
  core_->Set(members, false);
}

void Infrastructure::SetMembersAndEpoch(const std::vector<Member>& members) {
  std::lock_guard<std::mutex> l(core_->mu);
  core_->Set(members, true);
}

}  // namespace korvel::keyvalue::fake
