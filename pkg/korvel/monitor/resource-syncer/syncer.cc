/*
 * Runs a background loop that reports this node's resources when they differ from the cluster
 * state. run waits, asks makeReport for a message, puts it in the outbox and waits again until the
 * context is cancelled. makeReport reads the cluster state before and after the enumeration and
 * drops a due report if the node's resources version moved in between. The loop and SetPeriod
 * share the period under a lock; Stop cancels the context and then joins the thread.
 */
#include "pkg/korvel/monitor/resource-syncer/syncer.h"

#include <fmt/format.h>

#include "pkg/korvel/commandline/join/enumerate.h"
#include "pkg/korvel/kvclient/cluster/state.h"
#include "pkg/korvel/kvclient/conversion/conversion.h"
#include "pkg/korvel/kvclient/mailbox/mailbox.h"
#include "pkg/logging/component.h"

namespace korvel::resource_syncer {

using namespace std::chrono_literals;

namespace {

// Gives, for example, map[nfs-a:{Priority:1 Path:/a}]; the doubled braces in the format are
// literal ones.
std::string ResourcesText(const globalstate::ResourceMap& rs) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [name, r] : rs) {
    if (!first) out += ' ';
    first = false;
    out += fmt::format("{}:{{Priority:{} Path:{}}}", name, r.Priority, r.Path);
  }
  return out + "]";
}

}  // namespace

std::unique_ptr<S> NewWithClockAndScripts(const base::Context& ctx,
                                          std::shared_ptr<keyvalue::Interface> client,
                                          base::Duration period, base::Clock& clock,
                                          scripting::Interface& scripts) {
  return std::make_unique<S>(ctx, std::move(client), period, clock, scripts);
}

S::S(const base::Context& ctx, std::shared_ptr<keyvalue::Interface> client,
     base::Duration period, base::Clock& clock, scripting::Interface& scripts)
    : client_(std::move(client)),
      clock_(clock),
      scripts_(scripts),
      log_(logging::NewComponentWithInitMsg("resource_syncer", this, ctx)),
      rng_(std::random_device{}()),
      period_(period) {
  auto [c, cancel] = base::WithCancel(logging::NewChildContext(ctx, log_));
  ctx_ = c;
  cancel_ = cancel;
  log_.Debug("start");
  // Started last, because run uses ctx_, which is assigned just above.
  task_ = std::thread([this] { run(); });
}

S::~S() { Stop(); }

void S::SetPeriod(base::Duration period) {
  {
    std::lock_guard<std::mutex> l(periodLock_);
    period_ = period;
  }
  log_.WithField("period", period).Debug("set sync period");
}

void S::Stop() {
  // Lets Stop be called again, as when the destructor runs after an explicit Stop; joining a
  // thread twice would throw.
  if (!task_.joinable()) return;
  cancel_();
  task_.join();
}

base::Duration S::randomMinutes() {
  // Both bounds are included, so the result is 0 to 9 whole minutes.
  return std::chrono::minutes(std::uniform_int_distribution<int>(0, 9)(rng_));
}

bool S::wait(base::Duration d, const char* text) {
  log_.WithField("delay", d).Debug(text);
  return base::SleepContext(ctx_, d, clock_);
}

void S::run() {
  // The added minute makes the first delay 1 to 10 minutes. If the context ends during it, no
  // report is made.
  if (wait(randomMinutes() + 1min, "wait for initial delay to elapse")) {
    for (;;) {
      if (auto msg = makeReport()) {
        if (auto key = mailbox::PutOutbox(ctx_, *client_, *msg); !key) {
          log_.WithError(key.error()).Error("failed to send the list of resources");
        } else {
          log_.Info("successfully sent periodic report on registered resources");
        }
      }
      // Copied so that the lock isn't held during the wait, which would block SetPeriod. A period
      // set during a wait doesn't change that wait.
      base::Duration d;
      {
        std::lock_guard<std::mutex> l(periodLock_);
        d = period_;
      }
      // A period of 4 minutes gives a delay of 4 to 13 minutes.
      if (!wait(d + randomMinutes(), "wait for periodic delay to elapse")) break;
    }
  }
  log_.Debug("stop");
}

std::optional<proto::OutboxMessage> S::makeReport() {
  const std::string self = client_->GetNodeId();
  auto first = cluster::LoadState(ctx_, *client_);
  if (!first) {
    log_.WithError(first.error()).Error("failed to load cluster state");
    return std::nullopt;
  }
  // n1 points into first, which must stay alive until the versions are compared below.
  auto n1 = first->Nodes.find(self);
  if (n1 == first->Nodes.end()) {
    log_.Warn("skip sending a report since the local node is not registered in the cluster (1)");
    return std::nullopt;
  }
  auto enumerated = join::EnumerateResources(ctx_, scripts_);
  if (!enumerated) {
    log_.WithError(enumerated.error()).Error("failed to enumerate resource");
    return std::nullopt;
  }
  log_.WithField("resources", ResourcesText(*enumerated)).Debug("enumerated registered resources");
  // Loaded again because the state may change while the scripts run; the comparison and the
  // message rest on this later copy.
  auto second = cluster::LoadState(ctx_, *client_);
  if (!second) {
    log_.WithError(second.error()).Error("failed to load cluster state");
    return std::nullopt;
  }
  auto n2 = second->Nodes.find(self);
  if (n2 == second->Nodes.end()) {
    log_.Warn("skip sending a report since the local node is not registered in the cluster (2)");
    return std::nullopt;
  }
  // Comes before the version check, so a change that left the content equal to the enumeration
  // ends as synchronized, without the warning.
  if (!needReport(n2->second, *enumerated)) return std::nullopt;
  uint64_t v1 = n1->second.Resources.Version, v2 = n2->second.Resources.Version;
  if (v1 != v2) {
    log_.WithFields({{"orig_version", v1}, {"new_version", v2}})
        .Warn(
            "skip sending a report since cluster state was modified while resources were being "
            "enumerated");
    return std::nullopt;
  }
  // The versions are equal here, so the guard names the entry that was compared.
  return conversion::NewResourceListMessage(second->Capabilities, v2, *enumerated);
}

bool S::needReport(const globalstate::Node& node, const globalstate::ResourceMap& enumerated) {
  const auto& registered = node.Resources.Content;
  // With equal sizes and unique names, looking up the registered resources is enough: an extra
  // enumerated name would leave a registered one unmatched.
  if (registered.size() != enumerated.size()) return true;
  for (const auto& [name, r] : registered) {
    auto it = enumerated.find(name);
    if (it == enumerated.end() || !it->second.IsEqual(r)) return true;
  }
  log_.Debug("skip sending a report since cluster state is synchronized");
  return false;
}

}  // namespace korvel::resource_syncer
