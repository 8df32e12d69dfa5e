// notify: an "execute_request" for "notify": runs every cluster-wide "notify" script with
// the request's environment. Their outcome is not looked at; Do always succeeds, so the
// message is deleted once the scripts have ended (or the request context has).
// Used by one task.
#pragma once

#include <string>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/korvel/monitor/request.h"
#include "pkg/scripting/interface.h"

namespace korvel::monitor {

class notify : public request {
 public:
  notify(const base::Context& ctx, scripting::Interface& scripts, std::vector<std::string> env)
      : ctx_(ctx), scripts_(scripts), env_(std::move(env)) {}
  base::Error Do() override;

 private:
  const base::Context ctx_;  // the request context
  scripting::Interface& scripts_;
  const std::vector<std::string> env_;
};

}  // namespace korvel::monitor
