#include "pkg/korvel/commandline/stat/command.h"

#include "pkg/base/text.h"
#include "pkg/keyvalue/error.h"
#include "pkg/korvel/commandline/clierror/clierror.h"
#include "pkg/korvel/commandline/stat/aggregated_state.h"
#include "pkg/korvel/kvclient/cluster/state.h"

namespace korvel::stat {

namespace clierror = commandline::clierror;

base::Error Validate(const Options& o) {
  if (o.JSON && o.XML) return clierror::NewError(4, "only a single output format may be selected");
  return nullptr;
}

base::Error Do(const base::Context& ctx, keyvalue::Interface& client, const Options& o,
              std::ostream& out) {
  auto state = cluster::LoadState(ctx, client);
  if (!state) {
    if (ctx.Err()) return ctx.Err();
    if (base::As<keyvalue::Error>(state.error())) return state.error();
    return clierror::NewError(2, state.error().Text());
  }
  if (!state->Nodes.contains(client.GetNodeId())) {
    return clierror::NewError(
        5, "This node is not registered in cluster " + base::Quote(client.Config().ClusterId()));
  }
  auto view = ProduceAggregatedState(ctx, client);
  if (!view) {
    if (ctx.Err()) return ctx.Err();
    return clierror::NewError(2, view.error().Text());
  }
  auto text = o.XML ? getXMLStats(*view) : o.JSON ? view->ToJSON() : view->ToString();
  if (!text) return clierror::NewError(1, text.error().Text());
  out << *text << '\n';
  out.flush();
  if (!out) return clierror::NewError(1, "cannot write the output");
  return nullptr;
}

}  // namespace korvel::stat
