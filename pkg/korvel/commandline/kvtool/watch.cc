/*
 * Watches one prefix on the calling thread, or several keys with one task each, and prints the
 * events through one shared printer. Each task loops in watchOne until its watch ends; the first
 * task to end sets the result, and Watch returns once all have ended.
 */
#include <mutex>
#include <thread>

#include "pkg/base/text.h"
#include "pkg/korvel/commandline/kvtool/commands.h"
#include "pkg/korvel/commandline/kvtool/internal.h"
#include "pkg/korvel/commandline/kvtool/printer.h"

namespace korvel::kvtool {
namespace {

// One watch of key (or of the prefix); ends with the context's cancellation, a print failure
// (1, unless ignored), a watch error (2) or, with oneshot, after the first event.
StepResult watchOne(const base::Context& ctx, keyvalue::Interface& kv, const std::string& key,
                    bool prefix, const watchFlags& f, Printer& p) {
  std::unique_ptr<keyvalue::Watcher> w = kv.NewWatcher(ctx);
  struct Closer {
    keyvalue::Watcher& w;
    ~Closer() { w.Close(); }
  } closer{*w};
  keyvalue::KVOptions opts;
  if (prefix) opts.push_back(keyvalue::WithPrefix());
  base::Chan<keyvalue::KeyWatchEvent> events = w->Watch(key, opts);
  for (;;) {
    auto ev = events.Recv(ctx);
    // Checked before the event, because cancellation may also close the channel or bring an error
    // event; neither may then count as a failed watch.
    if (ctx.Err()) return StepResult::Pass(ctx.Err());
    if (!ev) {
      return StepResult::Exit(2, "watch of " + base::Quote(key) + " ended unexpectedly");
    }
    if (auto err = p.PrintWatchEvent(*ev)) {
      if (auto res = internal::PrintFailure(err, f.Output.IgnoreErrors); !res.Ok()) return res;
    }
    if (ev->Type == keyvalue::WatchError) return StepResult::Exit(2, ev->Error.Text());
    if (f.Oneshot) return StepResult::Success();
  }
}

}  // namespace

StepResult Watch(const base::Context& ctx, keyvalue::Interface& kv, const watchFlags& f,
                 const std::vector<std::string>& keys, std::ostream& out, base::Clock& clock) {
  Output o(out);
  auto p = NewPrinter(f.Output, o, clock);
  auto [wctx, cancel] = base::WithCancel(ctx);
  StepResult result;
  if (f.Range.All || !f.Range.Prefix.empty()) {
    // With All and no prefix set, the empty prefix matches every key.
    result = watchOne(wctx, kv, f.Range.Prefix, true, f, *p);
  } else {
    std::once_flag once;
    {
      std::vector<std::jthread> tasks;
      tasks.reserve(keys.size());
      for (const auto& key : keys) {
        tasks.emplace_back([&, key] {
          StepResult r = watchOne(wctx, kv, key, false, f, *p);
          // Recorded before cancel, so the cancellations that cancel causes in the other tasks
          // come too late to replace this result. Without oneshot the others keep running.
          std::call_once(once, [&] { result = std::move(r); });
          if (f.Oneshot) cancel();
        });
      }
    }  // joins every task
  }
  cancel();
  return result;
}

}  // namespace korvel::kvtool
