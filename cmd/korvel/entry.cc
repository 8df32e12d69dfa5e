/*
 * Builds the command tree around one details object, executes the arguments and maps the resulting
 * error to an exit code. The tree's services point to that object, so it is declared before the
 * tree and destroyed after it. Hidden items are revealed once the tree is complete and before it
 * executes.
 */
#include "cmd/korvel/entry.h"

#include <cstdlib>
#include <iostream>

#include "cmd/korvel/compat/commands.h"
#include "cmd/korvel/details.h"
#include "pkg/base/text.h"
#include "pkg/keyvalue/client/factory.h"
#include "pkg/korvel/commandline/clierror/clierror.h"
#include "pkg/logging/logger.h"

namespace korvel::tool {
namespace {

using commandline::cli::Command;

std::unique_ptr<Command> craftCommandTree(std::vector<std::string> args, details& d,
                                          const Options& opts) {
  auto root = compat::NewRootCommand(std::move(args), d);
  compat::Services s{.Loader = &d,
                     .Saver = &d,
                     .Runner = &d,
                     .Interrupts = &d,
                     .Scripts = opts.Scripts,
                     .Clock = opts.Clock};
  root->AddCommands(compat::NewCommands(s));
  root->AddCommand(compat::NewKvtoolCommand(s));
  root->AddCommand(compat::NewLogCommand(s));
  return root;
}

}  // namespace

int Run(int argc, char** argv, Options opts) {
  if (!opts.NewClient) opts.NewClient = keyvalue::client::NewFromConfig;
  // Drops the program name. With argc 0 there is none to drop, and starting at argv + 1 would put
  // the start of the range past its end.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  details d(opts.ConfigPath, commandline::LogTargets{.SyslogPaths = opts.SyslogPaths},
            opts.NewClient, *opts.Clock);
  auto root = craftCommandTree(args, d, opts);
  if (std::getenv(kShowHiddenVariable)) commandline::cli::UnhideAll(*root);

  auto out = commandline::cli::Execute(*root, args, std::cout, std::cerr);
  int code = 0;
  if (out.Err) {
    const auto* ce = commandline::clierror::As(out.Err);
    code = ce ? ce->Code() : 4;
    // An unknown command exits with 4 like other plain errors but prints no usage. A clierror with
    // code 4 does print it, whatever its text.
    bool unknown = !ce && base::HasPrefix(out.Err.Text(), "unknown command");
    if (code == 4 && !unknown) {
      const Command* c = out.Selected ? out.Selected : root.get();
      *out.ErrOut << c->UsageString();
    }
  }
  std::cout.flush();
  std::cerr.flush();
  logging::Entry().Infof("exited with code {}", code);
  return code;
}

}  // namespace korvel::tool
