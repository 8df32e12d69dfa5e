// Signal handling. The handled signals (hang-up, interrupt, quit, terminate, the two user
// signals, window change) are blocked in every thread from program load on, and one
// dispatcher thread receives them and hands each to the installed handlers. A handler runs
// in its own task, one signal at a time, in order; a signal that arrives while another
// already waits for that handler is dropped. A signal that no handler takes keeps its
// default action (Ctrl-C still ends a program that installed nothing). Broken pipes are
// ignored process-wide, so writers get EPIPE.
#pragma once

#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "pkg/base/chan.h"

namespace korvel::sighandler {

using Handler = std::function<void(int sig)>;

class Sighandler {
 public:
  Sighandler(Handler h, std::vector<int> signals);
  ~Sighandler();
  Sighandler(const Sighandler&) = delete;
  Sighandler& operator=(const Sighandler&) = delete;

  // Ends the handler; returns when its task has ended and the subscription is cancelled.
  // A handler call in progress is finished first.
  void Uninstall();

  // Called by the dispatcher: queue the signal unless one already waits.
  void Offer(int sig) { sigch_.TrySend(sig); }
  bool Wants(int sig) const;

 private:
  const Handler handler_;
  const std::vector<int> signals_;
  base::Chan<int> sigch_{1};
  base::Chan<base::Unit> donech_{0};
  std::thread task_;
  bool uninstalled_ = false;
};

// Subscribes to the signals (each must be one of the handled ones) and returns the handler.
std::unique_ptr<Sighandler> New(Handler h, std::vector<int> signals);

// Starts the dispatcher. Programs call it first thing in main, so that a signal before
// any handler is installed gets its default action at once; New calls it too.
void Setup();

// Test seam: dispatches sig as if it had been received.
void DispatchForTest(int sig);

}  // namespace korvel::sighandler
