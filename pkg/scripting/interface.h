// Interface: what every part that runs hook scripts is given, so that tests can put a fake
// in its place. DefaultImpl runs the installation's scripts (RunAllScripts); Default() is
// the one process-wide runner the daemon and the tool hand around. Safe for concurrent
// calls.
#pragma once

#include <string_view>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/scripting/options.h"

namespace korvel::scripting {

class Interface {
 public:
  virtual ~Interface() = default;
  // Runs the scripts of a name: its numbered variants, then the plain script.
  virtual base::Error RunAll(const base::Context& ctx, std::string_view name,
                             const std::vector<Op>& ops) = 0;
};

class DefaultImpl : public Interface {
 public:
  base::Error RunAll(const base::Context& ctx, std::string_view name,
                     const std::vector<Op>& ops) override;
};

Interface& Default();

}  // namespace korvel::scripting
