// "log view": the tree's flags and checks around the log viewer's run.
#include <unistd.h>

#include "cmd/korvel/compat/setup.h"
#include "pkg/base/text.h"
#include "pkg/korvel/commandline/clierror/clierror.h"
#include "pkg/korvel/commandline/logtool/view.h"

extern char** environ;

namespace korvel::compat {

using commandline::cli::Command;
using commandline::cli::Invocation;

Setup ViewLog() {
  struct Flags {
    commandline::cliflags::ColorFlags color;
    logtool::ViewFlags view;
  };
  return [](Command& c, const Services& s) {
    auto f = std::make_shared<Flags>();
    f->color.Install(c.Flags());
    for (const auto& b : logtool::kViewBoolFlags) {
      c.Flags().Bool(&(f->view.*b.value), std::string(b.long_name), b.short_name,
                     std::string(b.help));
    }
    c.Run = [f, loader = s.Loader, pager = s.Pager](Invocation& inv) -> base::Error {
      if (auto e = f->color.Validate()) return e;
      // The mode is copied only after it has passed validation, since the viewer is handed its own
      // flags and not f->color.
      f->view.color = f->color.When;
      logtool::ViewEnv env{.confLoader = loader};
      bool hasPager = false;
      // environ is a null-terminated array of NAME=value strings. An inherited "PAGER=" with an
      // empty value still sets hasPager, so the configured pager fills in only when the variable
      // is absent.
      for (char** e = environ; *e; ++e) {
        env.environment.emplace_back(*e);
        hasPager = hasPager || base::HasPrefix(*e, "PAGER=");
      }
      if (!hasPager && !pager.empty()) env.environment.push_back("PAGER=" + pager);
      // Pushes out buffered output first, so that it can't appear after what the viewer writes.
      inv.Out().flush();
      auto out = logtool::ViewLog(inv.Args().empty() ? "" : inv.Args().front(), f->view, env);
      if (out.code == 0) return nullptr;
      // A nonzero code becomes an error that carries the same code and the viewer's text.
      return commandline::clierror::NewError(out.code, out.error.Text());
    };
  };
}

}  // namespace korvel::compat
