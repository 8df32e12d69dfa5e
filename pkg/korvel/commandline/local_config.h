// The local-configuration loaders that the daemon and the tool share: the file's settings
// with the cluster name from the command line taking precedence. Stateless; callable from
// any thread (they log through the process's default logger).
#pragma once

#include <string>

#include "pkg/base/error.h"
#include "pkg/korvel/localconf/config.h"

namespace korvel::commandline {

// The loaded file, or the defaults when it does not exist (logged at info level); any
// other failure is returned.
base::Result<localconf::Config> LoadOrNewLocalConfig(const std::string& path);

// LoadOrNewLocalConfig with a non-empty cluster_name replacing the file's; fails when no
// cluster name is known at all. The file itself is not changed.
base::Result<localconf::Config> ProvideLocalConfig(const std::string& path,
                                                   const std::string& cluster_name);

}  // namespace korvel::commandline
