// reboot: a "reboot_request" (or an "execute_request" for "reboot"). The request is stale
// when this boot has not been announced yet (no runtime boot marker), when the node has no
// boot timestamp, or when the message is older than the boot timestamp (a lower item
// generation); a stale or unreadable case is skipped: an attached problem report is
// collected and the message deleted. Otherwise the node goes down: the request context is
// cancelled (the agent's other running requests end), an attached report runs only its
// coredump step (with the inbox watcher stopped first) and is then dropped, and Do returns
// RebootRequest with the environment of the "reboot" scripts; the message stays in the
// inbox, so after the reboot it is found again, skipped, and its report collected then.
// Used by one task.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/keyvalue/interface.h"
#include "pkg/korvel/monitor/boot_marker.h"
#include "pkg/korvel/monitor/request.h"
#include "pkg/logging/logger.h"

namespace korvel::monitor {

class reboot : public request {
 public:
  reboot(const base::Context& ctx, base::CancelFunc cancel, std::function<void()> stopWatcher,
         std::vector<std::string> requestEnv, uint64_t requestGen, runtimeBootTimestamp& rbt,
         logging::Entry log, std::shared_ptr<keyvalue::Interface> client)
      : ctx_(ctx),
        cancel_(std::move(cancel)),
        stopWatcher_(std::move(stopWatcher)),
        requestEnv_(std::move(requestEnv)),
        requestGen_(requestGen),
        rbt_(rbt),
        log_(std::move(log)),
        client_(std::move(client)) {}

  base::Error Do() override;
  // Whether the request is to be skipped, and the error that made it so.
  std::pair<bool, base::Error> skip(const base::Context& ctx, uint64_t requestGen);
  reboot& WithProblemReport(std::unique_ptr<request> pr) {
    prRequest_ = std::move(pr);
    return *this;
  }
  bool hasProblemReport() const { return prRequest_ != nullptr; }

 private:
  const base::Context ctx_;        // the loop context
  const base::CancelFunc cancel_;  // cancels the request context
  const std::function<void()> stopWatcher_;
  const std::vector<std::string> requestEnv_;
  const uint64_t requestGen_;
  runtimeBootTimestamp& rbt_;
  const logging::Entry log_;
  const std::shared_ptr<keyvalue::Interface> client_;
  std::unique_ptr<request> prRequest_;
};

}  // namespace korvel::monitor
