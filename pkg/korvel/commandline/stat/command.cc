/*
 * Carries out one `stat` run: checks that the local node is registered, builds the view, formats
 * it and writes it. Pass hands an error to the runner to classify, while Exit fixes the code here.
 * The state is loaded once for the check and again for the view.
 */
#include "pkg/korvel/commandline/stat/command.h"

#include "pkg/base/text.h"
#include "pkg/keyvalue/error.h"
#include "pkg/korvel/commandline/stat/aggregated_state.h"
#include "pkg/korvel/kvclient/cluster/state.h"

namespace korvel::stat {

using commandline::StepResult;

StepResult Validate(const Options& o) {
  if (o.JSON && o.XML) return StepResult::Exit(4, "only a single output format may be selected");
  return StepResult::Success();
}

StepResult Do(const base::Context& ctx, keyvalue::Interface& client, const Options& o,
              std::ostream& out) {
  auto state = cluster::LoadState(ctx, client);
  if (!state) {
    // Checked first, because a read cut short by cancellation may also come back as a store error.
    if (ctx.Err()) return StepResult::Pass(ctx.Err());
    if (base::As<keyvalue::Error>(state.error())) return StepResult::Pass(state.error());
    return StepResult::Exit(2, state.error().Text());
  }
  if (!state->Nodes.contains(client.GetNodeId())) {
    return StepResult::Exit(
        5, "This node is not registered in cluster " + base::Quote(client.Config().ClusterId()));
  }
  auto view = ProduceAggregatedState(ctx, client);
  if (!view) {
    if (ctx.Err()) return StepResult::Pass(ctx.Err());
    return StepResult::Exit(2, view.error().Text());
  }
  auto text = o.XML ? getXMLStats(*view) : o.JSON ? view->ToJSON() : view->ToString();
  if (!text) return StepResult::Exit(1, text.error().Text());
  out << *text << '\n';
  // A buffered stream may report a failed write only when flushed, so the flush must precede the
  // check.
  out.flush();
  if (!out) return StepResult::Exit(1, "cannot write the output");
  return StepResult::Success();
}

}  // namespace korvel::stat
