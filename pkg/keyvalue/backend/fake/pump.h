// Pump<T>: an unbounded queue drained by one owned thread into a channel. Producers call
// Push under their own locks: it never waits, so a slow or absent reader of the channel
// never stalls them, and values leave in the order they were pushed. Stop() ends the
// thread (interrupting a send that waits for the reader), drops what is left and joins;
// it is idempotent and may be called from any thread but the pump's own.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "pkg/base/chan.h"
#include "pkg/base/context.h"

namespace korvel::keyvalue::fake {

template <typename T>
class Pump {
 public:
  explicit Pump(base::Chan<T> out) : out_(std::move(out)) {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    thread_ = std::jthread([this] { Run(); });
  }
  ~Pump() { Stop(); }
  Pump(const Pump&) = delete;
  Pump& operator=(const Pump&) = delete;

  // Queues v for delivery; dropped once stopped.
  void Push(T v) {
    std::lock_guard<std::mutex> l(mu_);
    if (stopped_) return;
    queue_.push_back(std::move(v));
    cv_.notify_one();
  }

  void Stop() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stopped_ = true;
      queue_.clear();
      cv_.notify_one();
    }
    cancel_();
    std::lock_guard<std::mutex> l(joinMu_);
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Run() {
    for (;;) {
      std::optional<T> v;
      {
        std::unique_lock<std::mutex> l(mu_);
        cv_.wait(l, [&] { return stopped_ || !queue_.empty(); });
        if (stopped_) return;
        v.emplace(std::move(queue_.front()));
        queue_.pop_front();
      }
      if (!out_.Send(ctx_, std::move(*v))) return;
    }
  }

  const base::Chan<T> out_;
  base::Context ctx_;
  base::CancelFunc cancel_;

  std::mutex mu_;  // guards stopped_ and queue_
  std::condition_variable cv_;
  bool stopped_ = false;
  std::deque<T> queue_;

  std::mutex joinMu_;  // serialises joins from Stop callers
  std::jthread thread_;
};

}  // namespace korvel::keyvalue::fake
