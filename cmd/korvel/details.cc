/*
 * Implements the services the commands receive, all but signal handling and saving resting on the
 * local configuration, which is read at first need and then kept. Logging set-up and command runs
 * load it first and return its error unchanged. A run then picks the cluster, sets up a
 * cancellable context with signal handling, and lets the runner connect through the factory.
 */
#include "cmd/korvel/details.h"

#include <csignal>

#include "pkg/base/os_error.h"
#include "pkg/base/text.h"
#include "pkg/korvel/commandline/clierror/clierror.h"
#include "pkg/korvel/commandline/local_config.h"
#include "pkg/sighandler/sighandler.h"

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

base::Error details::RunCommand(commandline::Command& cmd,
                                const commandline::cliflags::KvstoreFlags& flags) {
  auto conf = LoadLocalConfig();
  if (!conf) return conf.error();
  // The changes below go to a clone, so the flag's cluster name and the zero delay apply to this
  // run while the kept configuration stays as loaded.
  keyvalue::config::Backend backend = conf->Backend.Clone();
  if (!flags.ClusterName.empty()) backend.SetClusterId(flags.ClusterName);
  if (backend.ClusterId().empty()) {
    return commandline::clierror::NewError(
        5,
        "belvarin cluster name is not defined neither in the local config nor on the command "
        "line");
  }
  if (backend.BelvarinKV) backend.BelvarinKV->SetMasterChangeEventDelay(0);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto uninstall = HandleInterrupt(cancel);
  commandline::Runner runner(
      clock_, std::chrono::seconds(flags.Timeout),
      [this, backend](const base::Context& c) { return factory_(c, backend); });
  auto err = runner.Do(ctx, cmd);
  // Uninstalling waits for the handler, so no signal can reach cancel once this function has moved
  // on.
  uninstall();
  cancel();
  return err;
}

std::function<void()> details::HandleInterrupt(std::function<void()> f) {
  std::shared_ptr<sighandler::Sighandler> h =
      sighandler::New([f = std::move(f)](int) { f(); }, {SIGINT, SIGTERM});
  // The closure shares ownership of the handler, which therefore lives at least as long as the
  // returned function.
  return [h] { h->Uninstall(); };
}

}  // namespace korvel::tool
