// The `top` command without its place in the command tree: its texts and its one step,
// which the tree hands to the command runner together with the store flags (arguments are
// accepted and ignored). The screen shows the cluster's statistics and redraws them on every
// change of a heartbeat, the cluster state or the leading metadata server, and on the keys
// g (resources in sections), v (node-id columns) and i (redraw); q and Ctrl-C close it.
// Execute runs on the runner's task, which becomes the screen's UI thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/keyvalue/interface.h"

namespace korvel::top {

inline constexpr std::string_view kUsage = "top";
inline constexpr std::string_view kShortHelp = "Show dynamic real-time cluster statistics";
std::string LongHelp();

// The terminal the screen runs on.
struct Terminals {
  int In = 0;
  int Out = 1;
};

// Runs the screen until q, Ctrl-C, the end of ctx or a failure of the feed; an error only
// when the terminal cannot be opened.
base::Error NewTop(const base::Context& ctx, std::shared_ptr<keyvalue::Interface> client,
                   Terminals t = {});

// The command's step: the local node must be registered (5, or the store error as the
// runner classifies it), a terminal that cannot be opened gives 1 with its cause, and every
// other end is success. The client is used only until the step returns.
base::Error Execute(const base::Context& ctx, keyvalue::Interface& client, Terminals t = {});

}  // namespace korvel::top
