// Terminal: the screen backend over ncurses. It opens the terminal on a pair of descriptors
// (both must be terminals, and TERM must name a known type), draws widgets, reads keys and
// wakes its UI thread through an eventfd. ncurses is not thread-safe: every call but Wake
// belongs to the one UI thread that opened the terminal. The terminal is restored (endwin)
// by the destructor, which every way out passes. Open sets the process's character type
// locale from the environment, which multi-byte output needs.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/korvel/commandline/top/widget.h"

namespace korvel::top {

class Terminal : public Screen {
 public:
  // Fails with a message that names the cause: a descriptor that is not a terminal, TERM
  // unset or unknown.
  static base::Result<std::unique_ptr<Terminal>> Open(int in, int out);
  ~Terminal() override;
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  std::pair<int, int> Size() override;
  void Draw(const std::vector<Widget>& ws, int left, int width) override;

  // What ended a Wait.
  struct Ready {
    bool woken = false;   // Wake was called since the last Wait
    bool input = false;   // keys may be waiting
    bool hangup = false;  // the input is gone
  };
  // Waits for input or a wake-up.
  Ready Wait();
  // The keys typed since the last call (ncurses key codes; Ctrl-C is 3).
  static const int kResizeKey;
  std::vector<int> ReadKeys();
  // Reads the window size from the output terminal and resizes the screen to it.
  void Resize();
  // Any thread: ends the UI thread's Wait.
  void Wake();

 private:
  struct Impl;
  explicit Terminal(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvel::top
