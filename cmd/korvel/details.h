// The services the entry hands to the commands: the local configuration, loaded once and kept
// (a failed load is tried again by the next caller), written back atomically, and the logging
// set-up. Used by the main task only.
#pragma once

#include <optional>
#include <string>

#include "pkg/korvel/commandline/log_setup.h"
#include "pkg/korvel/localconf/config.h"

namespace korvel::tool {

class details : public localconf::LocalConfigLoader,
                public localconf::LocalConfigSaver,
                public commandline::LogInitializer {
 public:
  details(std::string config_path, commandline::LogTargets targets)
      : path_(std::move(config_path)), targets_(std::move(targets)) {}

  base::Result<localconf::Config> LoadLocalConfig() override;
  // A failure has exit code 1 and the failure's text.
  base::Error SaveLocalConfig(const localconf::Config& c) override;
  // Loads the configuration first; on failure logging stays as it was.
  base::Error InitLogging(const commandline::cliflags::GlobalFlags& flags) override;

 private:
  const std::string path_;
  const commandline::LogTargets targets_;
  std::optional<localconf::Config> config;
};

}  // namespace korvel::tool
