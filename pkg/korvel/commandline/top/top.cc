#include "pkg/korvel/commandline/top/top.h"

#include <atomic>
#include <csignal>

#include "pkg/korvel/commandline/clierror/clierror.h"
#include "pkg/korvel/commandline/node.h"
#include "pkg/korvel/commandline/stat/command.h"
#include "pkg/korvel/commandline/top/main_loop.h"
#include "pkg/korvel/commandline/top/terminal.h"
#include "pkg/sighandler/sighandler.h"

namespace korvel::top {

std::string LongHelp() {
  // The same explanation of the marks and statuses as `stat` gives, after its own first line.
  return "Show dynamic real-time cluster statistics." +
         std::string(stat::kLongHelp.substr(stat::kLongHelp.find('\n')));
}

base::Error NewTop(const base::Context& ctx, std::shared_ptr<keyvalue::Interface> client,
                   Terminals t) {
  auto term = Terminal::Open(t.In, t.Out);
  if (!term) return term.error();
  Terminal& screen = **term;
  // Subscribed before the loop's tasks start, so none of them can take the signal.
  std::atomic<bool> resized{false};
  auto winch = sighandler::New(
      [&](int) {
        resized = true;
        screen.Wake();
      },
      {SIGWINCH});
  MainLoop loop(ctx, std::move(client), screen, [&screen] { screen.Wake(); });
  loop.Start();
  for (;;) {
    const auto ready = screen.Wait();
    if (ready.hangup) break;
    if (resized.exchange(false)) {
      screen.Resize();
      loop.Resize();
    }
    if (ready.input) {
      for (int key : screen.ReadKeys()) {
        switch (key) {
          case 'q':
          case 3:  // Ctrl-C in raw mode
            loop.Cancel();
            break;
          case 'g':
            loop.Toggle(kGroupSections);
            break;
          case 'i':
            loop.Toggle(kRedraw);
            break;
          case 'v':
            loop.Toggle(kNodeIds);
            break;
          default:
            // ncurses saw a size change itself and has resized already.
            if (key == Terminal::kResizeKey) loop.Resize();
            break;
        }
      }
    }
    if (!loop.Step()) break;
  }
  winch->Uninstall();
  loop.Stop();
  return nullptr;
}

base::Error Execute(const base::Context& ctx, keyvalue::Interface& client, Terminals t) {
  if (auto node = commandline::GetCurrentNode(ctx, client); !node) return node.error();
  // The screen's tasks have all ended when NewTop returns, so the step's client outlives them.
  std::shared_ptr<keyvalue::Interface> borrowed(&client, [](keyvalue::Interface*) {});
  if (base::Error err = NewTop(ctx, std::move(borrowed), t)) {
    return commandline::clierror::NewError(1, err.Text());
  }
  return nullptr;
}

}  // namespace korvel::top
