// stat and top: the tree's flags and checks around their steps, run by the command runner.
#include "cmd/korvel/compat/setup.h"
#include "pkg/korvel/commandline/stat/command.h"
#include "pkg/korvel/commandline/top/top.h"

namespace korvel::compat {

using commandline::cli::Command;
using commandline::cli::Invocation;
namespace cliflags = commandline::cliflags;

Setup Stat() {
  return [](Command& c, const Services& s) {
    auto f = std::make_shared<ShowFlags>();
    f->Install(c.Flags());
    c.Run = [f, runner = s.Runner](Invocation& inv) -> base::Error {
      const stat::Options o{.JSON = f->Output.JSON, .XML = f->Output.XML};
      if (auto e = stat::Validate(o)) return e;
      commandline::BasicCommand step([&](const base::Context& ctx, keyvalue::Interface& kv) {
        return stat::Do(ctx, kv, o, inv.Out());
      });
      return runner->RunCommand(step, f->Kvstore);
    };
  };
}

Setup Top() {
  return [](Command& c, const Services& s) {
    auto kv = std::make_shared<cliflags::KvstoreFlags>();
    kv->Install(c.Flags());
    c.Run = [kv, runner = s.Runner](Invocation& inv) -> base::Error {
      // The screen writes to the terminal itself, past the stream.
      inv.Out().flush();
      commandline::BasicCommand step([](const base::Context& ctx, keyvalue::Interface& client) {
        return top::Execute(ctx, client);
      });
      return runner->RunCommand(step, *kv);
    };
  };
}

}  // namespace korvel::compat
