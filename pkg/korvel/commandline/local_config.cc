/*
 * Loads the local config, replacing a missing file with an empty config, and makes sure that a
 * cluster name is set before the config is used.
 */
#include "pkg/korvel/commandline/local_config.h"

#include "pkg/base/text.h"
#include "pkg/logging/logger.h"

namespace korvel::commandline {

base::Result<localconf::Config> LoadOrNewLocalConfig(const std::string& path) {
  auto c = localconf::Load(path);
  if (c) return c;
  // Only a missing file is forgiven; any other load error goes back to the caller.
  if (!localconf::IsNotExist(c.error())) return c;
  logging::Entry().Infof("{} config file doesn't exist, using empty one", base::Quote(path));
  return localconf::New();
}

base::Result<localconf::Config> ProvideLocalConfig(const std::string& path,
                                                   const std::string& cluster_name) {
  auto c = LoadOrNewLocalConfig(path);
  if (!c) return c;
  // The name from the command line overrides the one in the file.
  if (!cluster_name.empty()) c->Backend.SetClusterId(cluster_name);
  if (c->Backend.ClusterId().empty()) {
    return base::Unexpected(base::New(
        "belvarin cluster name is not defined neither in the local config nor on the command "
        "line"));
  }
  return c;
}

}  // namespace korvel::commandline
