// MainLoop: turns statistics values and toggle keys into screens. It owns the feed
// (stat::Watcher) and runs on the terminal's one UI thread, which calls Toggle for a key,
// Step whenever it was woken and Resize after a window-size change; there is no hand-off
// between threads, so a toggle can never hold up the stop.
//
// Contract:
//  - Start makes the feed with a queue of one value and starts it; it never fails. `wake`
//    runs (on another thread) after every value the feed queued and once when the loop's
//    context ends; the UI thread then calls Step.
//  - Step draws every queued value in order and returns false once the loop has ended: its
//    context ended (q, Ctrl-C, the command's end) or the feed sent its empty value.
//  - A toggle flips its switch; the last value is drawn again with the new switches, and
//    nothing is drawn before the first value arrived.
//  - Stop cancels the loop's context and closes the feed; the destructor stops.
// Threads: everything but Cancel on the UI thread; Cancel from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "pkg/base/context.h"
#include "pkg/keyvalue/interface.h"
#include "pkg/korvel/commandline/stat/watcher.h"
#include "pkg/korvel/commandline/top/content.h"
#include "pkg/korvel/commandline/top/painter.h"

namespace korvel::top {

class MainLoop {
 public:
  MainLoop(const base::Context& ctx, std::shared_ptr<keyvalue::Interface> client, Screen& screen,
           std::function<void()> wake);
  ~MainLoop();
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  void Start();
  void Toggle(unsigned bit);
  bool Step();
  void Resize();
  void Cancel() { cancel_(); }
  void Stop();

 private:
  void print();

  const std::shared_ptr<keyvalue::Interface> client_;
  Screen& screen_;
  const std::function<void()> wake_;
  base::Context ctx_;
  base::CancelFunc cancel_;

  // Used on the UI thread alone.
  unsigned switches_ = 0;
  std::optional<stat::AggregatedState> last_;
  std::optional<Painter> painted_;  // the last content drawn
  base::Chan<stat::StateValue> values_;
  std::unique_ptr<stat::Watcher> feed_;
  std::jthread ender_;  // wakes the UI thread when the context ends
};

std::unique_ptr<MainLoop> NewMainLoop(const base::Context& ctx,
                                      std::shared_ptr<keyvalue::Interface> client, Screen& screen,
                                      std::function<void()> wake);

}  // namespace korvel::top
