/*
 * Collects crashed nodes and, once their number has been stable for a grace period, delivers
 * either a batch of crash events or a change of lockout status. The public add and delete calls
 * only queue commands; one task handles them and the timer expiries, and after Start it alone
 * touches the nodes, the timers and the hard lockout flag, without a lock. The settings can change
 * at any time and are guarded by mu_. Reaching the lockout threshold starts a soft lockout, which
 * turns hard if the count is still that high when its period ends. The initial state and nodes
 * must be set before Start.
 */
#include "pkg/korvel/monitor/crash_processor.h"

#include <fmt/format.h>

#include <limits>

#include "pkg/logging/component.h"

namespace korvel::monitor {

using namespace std::chrono_literals;

namespace {

// Thresholds are compared with the signed node count. A value beyond the signed range
// would wrap to a negative one and lock the cluster out on every expiry: it saturates.
int64_t Signed(uint64_t v) {
  return v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
             ? std::numeric_limits<int64_t>::max()
             : static_cast<int64_t>(v);
}

// Two nodes give "[{NodeId:a ClientId:1 Reboot:true} {NodeId:b ClientId:2 Reboot:true}]", and an
// empty batch gives "[]".
std::string BatchText(const std::vector<CrashEvent>& batch) {
  std::string out = "[";
  for (const auto& e : batch) {
    if (out.size() > 1) out += ' ';
    out += fmt::format("{{NodeId:{} ClientId:{} Reboot:{}}}", e.NodeId, e.ClientId, e.Reboot);
  }
  return out + "]";
}

}  // namespace

std::unique_ptr<CrashProcessor> NewCrashProcessor() {
  return std::make_unique<CrashProcessor>(base::SystemClock());
}

std::unique_ptr<CrashProcessor> NewCrashProcessorWithClock(base::Clock& clock) {
  return std::make_unique<CrashProcessor>(clock);
}

// Both channels have capacity 0, so a delivery holds the task, and with it all queued commands and
// expiries, until the receiver takes the value or Stop drops it.
CrashProcessor::CrashProcessor(base::Clock& clock)
    : clock_(clock),
      log_(logging::NewComponent("crash_processor", this)),
      eventch_(0),
      statusch_(0),
      gracePeriod_(3333333333ns),
      softLockoutPeriod_(60s),
      initialLockout_(proto::kLockoutNone) {}

// Joins the task while the nodes, timers and channels it uses still exist.
CrashProcessor::~CrashProcessor() { Stop(); }

CrashProcessor& CrashProcessor::InitialState(proto::LockoutType lockout) {
  initialLockout_ = std::move(lockout);
  return *this;
}

CrashProcessor& CrashProcessor::InitialNodes(std::map<std::string, CrashedNodeState>&& nodes) {
  nodes_ = std::move(nodes);
  return *this;
}

// Read when the grace timer is next restarted; one already running keeps its length.
void CrashProcessor::SetGracePeriod(base::Duration d) {
  std::lock_guard<std::mutex> l(mu_);
  gracePeriod_ = d;
  log_.WithField("grace_period", d.count()).Debug("set grace period");
}

// Read at each expiry, so a new value counts from the next one on, without a check of its own.
void CrashProcessor::SetLockoutThreshold(uint64_t n) {
  std::lock_guard<std::mutex> l(mu_);
  lockoutThreshold_ = n;
  log_.WithField("lockout_threshold", n).Debug("set lockout threshold");
}

void CrashProcessor::SetRebootThreshold(uint64_t n) {
  std::lock_guard<std::mutex> l(mu_);
  rebootThreshold_ = n;
  log_.WithField("reboot_threshold", n).Debug("set reboot threshold");
}

// Applies to the next soft lockout; one in progress keeps its end.
void CrashProcessor::SetSoftLockoutPeriod(base::Duration d) {
  std::lock_guard<std::mutex> l(mu_);
  softLockoutPeriod_ = d;
  log_.WithField("soft_lockout_period", d).Debug("set soft lockout period");
}

base::Error CrashProcessor::Start(const base::Context& ctx) {
  logging::ComponentInitMsg(log_, ctx);
  if (!nodes_.empty()) {
    // A restored soft lockout starts a full new period, as the time already spent in it is not
    // known here.
    if (initialLockout_ == proto::kLockoutSoft) {
      armSoftLockout();
    } else if (initialLockout_ == proto::kLockoutHard) {
      // No timer is armed: a restored hard lockout rests until a command changes the nodes and so
      // starts a grace period.
      hardLockout_ = true;
    } else {
      restartGraceTimer();
    }
  }
  log_.Debug("start");
  task_.Start([this] { run(); });
  return {};
}

void CrashProcessor::Stop() { task_.Stop(); }

void CrashProcessor::AddNode(const std::string& nodeId, const std::string& clientId) {
  task_.Push({crashProcAdd, nodeId, clientId});
}

void CrashProcessor::DeleteNode(const std::string& nodeId, const std::string& clientId) {
  task_.Push({crashProcDelete, nodeId, clientId});
}

void CrashProcessor::DeleteNodeForcefully(const std::string& nodeId) {
  task_.Push({crashProcForceDelete, nodeId, ""});
}

void CrashProcessor::run() {
  // Without nodes Start arms no timer, so nothing would ever end the initial lockout. It is
  // cleared here and not in Start, because the delivery waits for a receiver and would block the
  // caller.
  if (nodes_.empty() && initialLockout_ != proto::kLockoutNone) {
    log_.WithFields({{"prev_lockout_status", initialLockout_},
                     {"lockout_status", std::string(proto::kLockoutNone)}})
        .Warn("reset initial lockout status since there are no crashed nodes");
    deliverStatus(proto::kLockoutNone);
  }
  task_.Serve(
      [this] {
        // The order matters: index 0 must be the soft lockout timer, as the expiry callback below
        // relies on it. When both have fired, the lower index is handled first, and
        // softLockoutExpired then discards the grace expiry.
        return std::vector{internal::timerChan(softLockoutTimer_),
                           internal::timerChan(graceTimer_)};
      },
      [this](const crashProcCommand& c) { handle(c); },
      [this](size_t timer) { timer == 0 ? softLockoutExpired() : graceExpired(); });
  log_.Debug("stop");
}

// A command that changes nothing returns early and leaves the grace timer alone; only a real
// change reaches the restart at the end.
void CrashProcessor::handle(const crashProcCommand& c) {
  auto it = nodes_.find(c.nodeId);
  switch (c.action) {
    case crashProcAdd:
      if (it != nodes_.end()) {
        log_.WithField("node_id", c.nodeId).Warn("node already in processing");
        return;
      }
      // The fresh "ok" status is what makes the next batch include the node.
      nodes_.emplace(c.nodeId, CrashedNodeState{std::string(proto::kNodeStatusOk), c.clientId});
      log_.WithFields({{"node_id", c.nodeId}, {"client_id", c.clientId}}).Debug("add node");
      break;
    case crashProcDelete:
      if (it == nodes_.end()) {
        log_.WithField("node_id", c.nodeId).Debug("node is not being processed");
        return;
      }
      // A delete counts only for the client that was added: with a stored under client 1, a delete
      // of a from client 2 is ignored.
      if (it->second.ClientId != c.clientId) {
        log_.WithFields({{"node_id", c.nodeId},
                         {"stored_client_id", it->second.ClientId},
                         {"received_client_id", c.clientId}})
            .Debug("not deleting node since stored client differs from the provided one");
        return;
      }
      nodes_.erase(it);
      log_.WithFields({{"node_id", c.nodeId}, {"client_id", c.clientId}}).Debug("delete node");
      break;
    case crashProcForceDelete:
      if (it == nodes_.end()) {
        log_.WithField("node_id", c.nodeId).Debug("node is not being processed");
        return;
      }
      log_.WithFields({{"node_id", c.nodeId}, {"stored_client_id", it->second.ClientId}})
          .Debug("force delete node");
      nodes_.erase(it);
      break;
    default:
      return;
  }
  // Each change starts the wait anew, which gathers crashes close together. With the default of
  // about 3.33s, nodes added at 0s and 2s are judged together at about 5.33s.
  restartGraceTimer();
}

void CrashProcessor::restartGraceTimer() {
  base::Duration d;
  {
    std::lock_guard<std::mutex> l(mu_);
    d = gracePeriod_;
  }
  // Reset also discards an expiry that fired and was not taken.
  if (graceTimer_) {
    graceTimer_->Reset(d);
  } else {
    graceTimer_ = clock_.NewTimer(d);
  }
}

void CrashProcessor::armSoftLockout() {
  std::lock_guard<std::mutex> l(mu_);
  softLockoutTimer_ = clock_.NewTimer(softLockoutPeriod_);
}

int64_t CrashProcessor::lockoutThreshold() {
  std::lock_guard<std::mutex> l(mu_);
  return Signed(lockoutThreshold_);
}

// The status is derived, not stored: an existing soft lockout timer is the soft lockout. Resetting
// that timer therefore changes the result, so callers read the previous status first.
std::string_view CrashProcessor::lockoutStatus() const {
  if (hardLockout_) return proto::kLockoutHard;
  if (softLockoutTimer_) return proto::kLockoutSoft;
  return proto::kLockoutNone;
}

void CrashProcessor::deliverStatus(std::string_view s) {
  task_.Deliver(statusch_, proto::LockoutType(s));
}

void CrashProcessor::graceExpired() {
  // Without a timer its channel is null and never ready, so no further grace expiry comes until a
  // command restarts it.
  graceTimer_.reset();
  const int64_t t = lockoutThreshold();
  const int64_t n = static_cast<int64_t>(nodes_.size());
  const std::string prev(lockoutStatus());
  const std::string none(proto::kLockoutNone);
  // With a threshold of 3, two nodes are below it and may go out as a batch, while three already
  // start a soft lockout.
  if (n < t && n > 0) {
    if (softLockoutTimer_) {
      softLockoutTimer_.reset();
      log_.WithFields({{"num_crashed", n},
                       {"lockout_threshold", t},
                       {"prev_lockout_status", prev},
                       {"lockout_status", none}})
          .Info("number of simultaneously crashed nodes dropped below the configured threshold");
      // The end of the lockout is delivered before the batch, so the receiver learns of it before
      // any crash event.
      deliverStatus(proto::kLockoutNone);
      makeBatch();
    } else if (hardLockout_) {
      // Dropping below the threshold does not end a hard lockout; the nodes must all be gone. With
      // a threshold of 3, going from 3 nodes to 1 changes nothing.
      log_.WithField("lockout_status", prev).Debug("grace timer expired");
    } else {
      makeBatch();
    }
  } else if (n < t) {  // n == 0
    if (hardLockout_ || softLockoutTimer_) {
      log_.WithFields({{"num_crashed", n}, {"prev_lockout_status", prev}, {"lockout_status", none}})
          .Info("number of crashed nodes reaches zero");
      hardLockout_ = false;
      softLockoutTimer_.reset();
      deliverStatus(proto::kLockoutNone);
    }
  } else if (hardLockout_ || softLockoutTimer_) {
    // The soft lockout timer keeps running.
    log_.WithField("lockout_status", prev).Debug("grace timer expired");
  } else {
    log_.WithFields({{"num_crashed", n},
                     {"lockout_threshold", t},
                     {"lockout_status", std::string(proto::kLockoutSoft)}})
        .Warn("number of simultaneously crashed nodes exceeds the configured threshold");
    // Armed before the delivery, so the period also runs while the status waits for its receiver.
    armSoftLockout();
    deliverStatus(proto::kLockoutSoft);
  }
}

void CrashProcessor::softLockoutExpired() {
  graceTimer_.reset();  // a running grace period ends with the lockout
  const int64_t t = lockoutThreshold();
  softLockoutTimer_.reset();
  const int64_t n = static_cast<int64_t>(nodes_.size());
  auto log = log_.WithFields({{"event_source", "soft lockout timer"},
                              {"num_crashed", n},
                              {"lockout_threshold", t},
                              {"prev_lockout_status", std::string(proto::kLockoutSoft)}});
  const std::string none(proto::kLockoutNone);
  if (n == 0) {
    log.WithField("lockout_status", none).Info("number of crashed nodes reaches zero");
    deliverStatus(proto::kLockoutNone);
  } else if (n < t) {
    log.WithField("lockout_status", none)
        .Info("number of simultaneously crashed nodes dropped below the configured threshold");
    deliverStatus(proto::kLockoutNone);
    makeBatch();
  } else {
    // No timer remains now; the next change to the nodes starts a grace period, whose expiry
    // examines the count again.
    hardLockout_ = true;
    log.WithField("lockout_status", std::string(proto::kLockoutHard))
        .Warn("soft lockout period is over");
    deliverStatus(proto::kLockoutHard);
  }
}

void CrashProcessor::makeBatch() {
  int64_t r;
  {
    std::lock_guard<std::mutex> l(mu_);
    r = Signed(rebootThreshold_);
  }
  // Counts every node held, also those sent in earlier batches. With a reboot threshold of 3 and
  // two nodes pending, a third makes n = 3, so its event carries Reboot false.
  const int64_t n = static_cast<int64_t>(nodes_.size());
  if (n >= r) {
    log_.WithFields({{"num_crashed", n}, {"reboot_threshold", r}})
        .Warn(
            "number of reboot requests for simultaneously crashed nodes exceeds the configured "
            "threshold");
  }
  std::vector<CrashEvent> batch;
  for (auto& [id, st] : nodes_) {
    // An empty status reads as "ok", as in the stored state.
    if (st.Status != proto::kNodeStatusOk && !st.Status.empty()) continue;
    batch.push_back({id, st.ClientId, n < r});
    // Keeps the node out of later batches; it is sent again only after being deleted and added
    // anew.
    st.Status = proto::kNodeStatusPending;
  }
  log_.WithField("crash_event", BatchText(batch)).Debug("send crash event");
  // The batch can be empty, for example when a delete restarted the grace period and only pending
  // nodes remain; it is delivered all the same.
  task_.Deliver(eventch_, std::move(batch));
}

}  // namespace korvel::monitor
