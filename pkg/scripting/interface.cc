/*
 * Routes the default implementation to RunAllScripts and holds its one stateless instance, built
 * on first use.
 */
#include "pkg/scripting/interface.h"

#include "pkg/scripting/runner.h"

namespace korvel::scripting {

base::Error DefaultImpl::RunAll(const base::Context& ctx, std::string_view name,
                                const std::vector<Op>& ops) {
  return RunAllScripts(ctx, name, ops);
}

Interface& Default() {
  static DefaultImpl d;
  return d;
}

}  // namespace korvel::scripting
