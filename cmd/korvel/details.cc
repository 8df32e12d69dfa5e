#include "cmd/korvel/details.h"

#include "pkg/base/os_error.h"
#include "pkg/base/text.h"
#include "pkg/korvel/commandline/clierror/clierror.h"
#include "pkg/korvel/commandline/local_config.h"

namespace korvel::tool {

base::Result<localconf::Config> details::LoadLocalConfig() {
  if (config) return *config;
  auto c = commandline::LoadOrNewLocalConfig(path_);
  if (c) {
    config = *c;
    return c;
  }
  // A system error names the file already; a decoding failure does not.
  if (base::As<base::OSError>(c.error())) return c;
  return base::Unexpected(
      base::Wrapf(c.error(), "local config {}: {}", base::Quote(path_), c.error().Text()));
}

base::Error details::SaveLocalConfig(const localconf::Config& c) {
  if (auto e = localconf::Save(c, path_)) return commandline::clierror::NewError(1, e.Text());
  return nullptr;
}

base::Error details::InitLogging(const commandline::cliflags::GlobalFlags& flags) {
  auto c = LoadLocalConfig();
  if (!c) return c.error();
  return commandline::InitLogging(flags, *c, targets_);
}

}  // namespace korvel::tool
