// EnumerateResources: asks the installation's "enumerate" hook scripts which resources this
// node carries. The scripts print groups of three lines: priority (signed decimal, empty
// for 0), resource name, path. Only the output of the run that decided the result counts:
// a variant that failed before it does not shift the groups. A last group is used only when
// a line end follows it. Shared by the tool's join command, the resource-list syncer and
// the post-upgrade actions. Stateless; callable from any thread; blocks while the scripts
// run.
#pragma once

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/korvel/globalstate/resource.h"
#include "pkg/scripting/interface.h"

namespace korvel::join {

// The resources by name (a later group of the same name wins). Errors: the runner's, the
// reading of the scripts' output, or a priority that is not a number; no map then.
base::Result<globalstate::ResourceMap> EnumerateResources(const base::Context& ctx,
                                                          scripting::Interface& runner);

}  // namespace korvel::join
