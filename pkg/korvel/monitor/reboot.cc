/*
 * Decides whether a node reboot request still applies, and turns one that does into an error value
 * for the caller instead of rebooting here. Do calls skip first; skip answers true with an error
 * when a lookup failed, and true with a null error when the request is merely stale.
 */
#include "pkg/korvel/monitor/reboot.h"

#include "pkg/korvel/kvclient/boot/timestamp.h"
#include "pkg/korvel/monitor/daemon_errors.h"
#include "pkg/korvel/monitor/request_outcome.h"

namespace korvel::monitor {

std::pair<bool, base::Error> reboot::skip(const base::Context& ctx, uint64_t requestGen) {
  auto exists = rbt_.Exists();
  if (!exists) {
    log_.Error(exists.error().Text());
    return {true, exists.error()};
  }
  if (!*exists) {
    log_.Info("ignoring node reboot request since runtime boot timestamp file doesn't exist");
    return {true, nullptr};
  }
  auto ts = boot::GetTimestamp(ctx, *client_);
  if (!ts) {
    log_.Error(ts.error().Text());
    return {true, ts.error()};
  }
  if (!*ts) {
    log_.Info("ignoring node reboot request since boot timestamp key doesn't exist");
    return {true, nullptr};
  }
  // Equal generations go ahead: with a boot generation of 7, a request of 7 is carried out and one
  // of 6 is skipped.
  if (requestGen >= (*ts)->Generation) return {false, nullptr};
  log_.WithField("request_generation", requestGen)
      .WithField("node_boot_generation", (*ts)->Generation)
      .Info(
          "ignoring node reboot request since it was created before the node had been booted "
          "up");
  return {true, nullptr};
}

base::Error reboot::Do() {
  auto [skipped, err] = skip(ctx_, requestGen_);
  if (skipped) {
    if (prRequest_) {
      if (base::Error perr = prRequest_->Do()) {
        log_.WithError(perr).Warn("failed to process problem report request");
      }
    }
    return err;
  }
  cancel_();
  // The cast gives null both without a report and for a request that doesn't implement extra; the
  // watcher is then left running.
  if (auto* ex = dynamic_cast<extra*>(prRequest_.get())) {
    stopWatcher_();
    if (base::Error cerr = ex->coredump()) {
      log_.WithError(cerr).Warn("failed to process coredump request");
    }
    ex->drop();
  }
  return NewRebootRequest(requestEnv_);
}

}  // namespace korvel::monitor
