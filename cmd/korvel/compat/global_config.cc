// get-config and set-config: the cluster-wide configuration record read and written as one
// runner step each; the tool is the record's only writer.
#include <map>

#include "cmd/korvel/compat/setup.h"
#include "pkg/base/text.h"
#include "pkg/korvel/commandline/clierror/clierror.h"
#include "pkg/korvel/commandline/node.h"
#include "pkg/korvel/globalconf/store.h"

namespace korvel::compat {

using commandline::HandleKVError;
using commandline::cli::Command;
using commandline::cli::Invocation;
namespace cliflags = commandline::cliflags;
namespace clierror = commandline::clierror;

Setup GetConfig() {
  return [](Command& c, const Services& s) {
    // Shared with the run closure, because the flag set fills the record after this function has
    // returned.
    auto f = std::make_shared<ShowFlags>();
    f->Install(c.Flags());
    c.Run = [f, runner = s.Runner](Invocation& inv) -> base::Error {
      if (auto e = f->Output.Validate()) return e;
      // The step captures by reference and is itself a local, so RunCommand must be done with it
      // before returning.
      commandline::BasicCommand step(
          [&](const base::Context& ctx, keyvalue::Interface& kv) -> base::Error {
            auto conf = globalconf::Load(ctx, kv);
            if (!conf) return HandleKVError(conf.error());
            // XML is tested before JSON, and plain text is used when neither is set.
            auto text = f->Output.XML    ? conf->ToXML()
                        : f->Output.JSON ? conf->ToJSON()
                                         : conf->ToString();
            if (!text) return clierror::NewError(1, text.error().Text());
            inv.Out() << *text << "\n";
            return nullptr;
          });
      return runner->RunCommand(step, f->Kvstore);
    };
  };
}

Setup SetConfig() {
  return [](Command& c, const Services& s) {
    auto kv = std::make_shared<cliflags::KvstoreFlags>();
    kv->Install(c.Flags());
    c.Run = [kv, runner = s.Runner](Invocation& inv) -> base::Error {
      std::map<std::string, std::string> settings;
      for (const auto& arg : inv.Args()) {
        // Splits at the first '=' only: "A=b=c" sets A to "b=c", and "A=" sets it to an empty
        // value. A bad argument ends the command before the runner is called, so nothing is
        // stored.
        auto eq = arg.find('=');
        if (eq == std::string::npos) {
          return clierror::NewErrorf(4, "invalid command line syntax for a config parameter {}",
                                     base::Quote(arg));
        }
        settings[arg.substr(0, eq)] = arg.substr(eq + 1);  // a later duplicate wins
      }
      commandline::BasicCommand step(
          [&](const base::Context& ctx, keyvalue::Interface& client) -> base::Error {
            // The whole record is loaded, changed and written back, so settings not named on the
            // command line keep their loaded values.
            auto conf = globalconf::Load(ctx, client);
            if (!conf) return HandleKVError(conf.error());
            // Returns before Store, so a rejected setting leaves the stored record untouched.
            if (auto e = conf->Apply(settings)) return clierror::NewError(1, e.Text());
            // HandleKVError also receives the result of a successful Store, so it must pass a null
            // error through.
            return HandleKVError(globalconf::Store(ctx, client, *conf));
          });
      return runner->RunCommand(step, *kv);
    };
  };
}

}  // namespace korvel::compat
