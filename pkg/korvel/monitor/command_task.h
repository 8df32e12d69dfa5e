// commandTask: the one task of a master component (crash processor, agent start gate) with
// its command queue and stop signal. The queue is an unbounded FIFO, so a caller never
// waits on it: the master's main task both sends commands and is the only receiver of the
// component's deliveries, and a bounded queue would let each wait for the other. Commands
// take effect in the order they were queued, also with several senders.
// Contract: Push and SyncForTest may be called from any thread, before Start, during the
// run and after Stop (then they return at once without effect). Start, Stop and the
// destructor belong to the owner; Stop may be called more than once and joins the task.
// Serve and Deliver are called by the task alone.
#pragma once

#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/base/chan.h"
#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/select.h"
#include "pkg/base/time.h"

namespace korvel::monitor::internal {

// The fire channel of a timer that may be absent (then the null channel, never ready).
inline base::Chan<base::Time> timerChan(const std::unique_ptr<base::Timer>& t) {
  return t ? t->C() : base::Chan<base::Time>();
}

template <typename Cmd>
class commandTask {
 public:
  commandTask() : cmdch_(std::numeric_limits<size_t>::max()) {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    stop_ = ctx;
    cancel_ = cancel;
  }
  ~commandTask() { Stop(); }
  commandTask(const commandTask&) = delete;
  commandTask& operator=(const commandTask&) = delete;

  // Queues c; dropped once stopped.
  void Push(Cmd c) const { cmdch_.Send(item{std::move(c), {}}); }

  // Returns once every command queued before it and every timer expiry that fired before it
  // was handled (with its deliveries taken); false when ctx ends first or after Stop.
  bool SyncForTest(const base::Context& ctx) const {
    base::Chan<base::Unit> ack(0);
    if (!cmdch_.Send(item{Cmd{}, ack})) return false;
    ack.Recv(ctx);
    return ack.Drained();
  }

  void Start(std::function<void()> run) { task_ = std::thread(std::move(run)); }

  // Ends every wait of the task (a delivery in progress is dropped) and joins it.
  void Stop() {
    std::call_once(stopOnce_, [this] {
      cancel_();
      cmdch_.Close();
    });
    std::lock_guard<std::mutex> l(joinMu_);
    if (task_.joinable()) task_.join();
  }

  // Runs the task's loop until the stop: hands each command to onCommand and each expiry
  // to onExpiry with the index of its channel in timers(), which is asked again before
  // every wait (a null channel stands for a timer that is not armed). A timer that fired is
  // handed out before a command taken at the same time, so a steady stream of commands
  // never holds back an expiry.
  template <typename Timers, typename OnCommand, typename OnExpiry>
  void Serve(Timers timers, OnCommand onCommand, OnExpiry onExpiry) {
    for (;;) {
      Step s = next(timers());
      if (s.kind == Step::kStop) return;
      if (s.kind == Step::kCommand) {
        onCommand(s.cmd);
      } else {
        onExpiry(s.expiry);
      }
    }
  }

  // Hands v to the receiver of ch; false when the stop came first (v is dropped).
  template <typename T>
  bool Deliver(const base::Chan<T>& ch, T v) const {
    return ch.Send(stop_, std::move(v));
  }

 private:
  // What the task is to do next.
  struct Step {
    enum Kind { kStop, kCommand, kExpiry } kind = kStop;
    Cmd cmd{};          // kCommand
    size_t expiry = 0;  // kExpiry: the index of the timer channel that fired
  };

  Step next(const std::vector<base::Chan<base::Time>>& timers) {
    for (;;) {
      if (stop_.Err()) return {};
      for (size_t i = 0; i < timers.size(); ++i) {
        if (timers[i].TryRecv()) return {Step::kExpiry, Cmd{}, i};
      }
      if (pending_) {
        item it = std::move(*pending_);
        pending_.reset();
        if (!it.ack.IsNull()) {
          it.ack.Close();
          continue;
        }
        return {Step::kCommand, std::move(it.cmd), 0};
      }
      std::optional<Step> step;
      base::Select sel;
      sel.Done(stop_, [&] { step = Step{}; });
      sel.Recv(cmdch_, [&](std::optional<item> it) {
        if (!it) {
          step = Step{};  // closed: stopping
        } else {
          pending_ = std::move(*it);
        }
      });
      for (size_t i = 0; i < timers.size(); ++i) {
        sel.Recv(timers[i], [&step, i](std::optional<base::Time>) {
          step = Step{Step::kExpiry, Cmd{}, i};
        });
      }
      sel.Wait();
      if (step) return *step;
    }
  }

  struct item {
    Cmd cmd;
    base::Chan<base::Unit> ack;  // a sync point of SyncForTest when not null
  };

  const base::Chan<item> cmdch_;
  base::Context stop_;
  base::CancelFunc cancel_;
  std::once_flag stopOnce_;
  std::mutex joinMu_;  // orders concurrent Stop calls around the join
  std::thread task_;
  std::optional<item> pending_;  // taken from the queue, behind a timer that fired with it
};

}  // namespace korvel::monitor::internal
