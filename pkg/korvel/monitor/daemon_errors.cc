/*
 * Builds the reboot error and picks out, by the dynamic type of the outermost value, the errors
 * that a guard passes up instead of restarting its loop.
 */
#include "pkg/korvel/monitor/daemon_errors.h"

#include "pkg/keyvalue/error.h"

namespace korvel::monitor {

base::Error NewRebootRequest(std::vector<std::string> env) {
  return base::Error::Make<RebootRequest>(std::move(env));
}

bool daemonFatalErrors(const base::Error& err) {
  if (!err) return false;
  if (dynamic_cast<const RebootRequest*>(err.Value()) != nullptr) return true;
  auto* kv = dynamic_cast<const keyvalue::Error*>(err.Value());
  return kv != nullptr && kv->NeedsRestart();
}

}  // namespace korvel::monitor
