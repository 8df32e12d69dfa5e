#include <mutex>
#include <thread>

#include "pkg/base/text.h"
#include "pkg/korvel/commandline/clierror/clierror.h"
#include "pkg/korvel/commandline/kvtool/commands.h"
#include "pkg/korvel/commandline/kvtool/internal.h"
#include "pkg/korvel/commandline/kvtool/printer.h"

namespace korvel::kvtool {

namespace clierror = commandline::clierror;
namespace {

// One watch of key (or of the prefix); ends with the context's cancellation, a print failure
// (1, unless ignored), a watch error (2) or, with oneshot, after the first event.
base::Error watchOne(const base::Context& ctx, keyvalue::Interface& kv, const std::string& key,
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
    if (ctx.Err()) return ctx.Err();
    if (!ev) {
      return clierror::NewError(2, "watch of " + base::Quote(key) + " ended unexpectedly");
    }
    if (auto err = p.PrintWatchEvent(*ev)) {
      if (auto res = internal::PrintFailure(err, f.Output.IgnoreErrors)) return res;
    }
    if (ev->Type == keyvalue::WatchError) return clierror::NewError(2, ev->Error.Text());
    if (f.Oneshot) return nullptr;
  }
}

}  // namespace

base::Error Watch(const base::Context& ctx, keyvalue::Interface& kv, const watchFlags& f,
                 const std::vector<std::string>& keys, std::ostream& out, base::Clock& clock) {
  Output o(out);
  auto p = NewPrinter(f.Output, o, clock);
  auto [wctx, cancel] = base::WithCancel(ctx);
  base::Error result;
  if (f.Range.All || !f.Range.Prefix.empty()) {
    result = watchOne(wctx, kv, f.Range.Prefix, true, f, *p);
  } else {
    std::once_flag once;
    {
      std::vector<std::jthread> tasks;
      tasks.reserve(keys.size());
      for (const auto& key : keys) {
        tasks.emplace_back([&, key] {
          base::Error r = watchOne(wctx, kv, key, false, f, *p);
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
