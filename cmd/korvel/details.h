// The services the entry hands to the commands: the local configuration, loaded once and kept
// (a failed load is tried again by the next caller), written back atomically, and the logging
// set-up. Used by the main task only.
#pragma once

#include <optional>
#include <string>

#include "pkg/base/clock.h"
#include "pkg/korvel/commandline/log_setup.h"
#include "pkg/korvel/commandline/runner.h"
#include "pkg/korvel/localconf/config.h"

namespace korvel::tool {

using BackendClientFactory = std::function<base::Result<std::shared_ptr<keyvalue::Interface>>(
    const base::Context&, const keyvalue::config::Backend&)>;

class details : public localconf::LocalConfigLoader,
                public localconf::LocalConfigSaver,
                public commandline::LogInitializer,
                public commandline::CommandRunner,
                public commandline::InterruptHandler {
 public:
  details(std::string config_path, commandline::LogTargets targets, BackendClientFactory factory,
          base::Clock& clock)
      : path_(std::move(config_path)),
        targets_(std::move(targets)),
        factory_(std::move(factory)),
        clock_(clock) {}

  base::Result<localconf::Config> LoadLocalConfig() override;
  // A failure has exit code 1 and the failure's text.
  base::Error SaveLocalConfig(const localconf::Config& c) override;
  // Loads the configuration first; on failure logging stays as it was.
  base::Error InitLogging(const commandline::cliflags::GlobalFlags& flags) override;
  // The cluster from --cluster, else from the local configuration (none: exit 5, before any
  // connection); leader changes followed without a grace period; interrupts cancel the run.
  base::Error RunCommand(commandline::Command& cmd,
                         const commandline::cliflags::KvstoreFlags& flags) override;
  // SIGINT and SIGTERM call f; the returned function uninstalls and waits for the handler.
  std::function<void()> HandleInterrupt(std::function<void()> f) override;

 private:
  const std::string path_;
  const commandline::LogTargets targets_;
  const BackendClientFactory factory_;
  base::Clock& clock_;
  std::optional<localconf::Config> config;
};

}  // namespace korvel::tool
