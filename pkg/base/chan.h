// Chan<T>: a channel between tasks. Capacity 0 is a true hand-off (Send returns once a
// receiver took the value), capacity N buffers N values. A default-constructed Chan is the
// null channel: never ready, sends and receives on it wait for their context.
// Close is idempotent; a closed, drained channel reads as absent (nullopt); a send on a
// closed channel fails. All operations are thread-safe. Select (select.h) waits on many.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

namespace korvel::base {

class Context;
using Unit = std::monostate;

// One blocked party. Sources notify it on every change that may make it ready; the flag
// keeps a notification that comes before the wait.
class Waiter {
 public:
  void Notify() {
    std::lock_guard<std::mutex> l(mu_);
    notified_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return notified_; });
    notified_ = false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool notified_ = false;
};

// What Select needs of a receive source.
class RecvSource {
 public:
  virtual ~RecvSource() = default;
  virtual void AddWaiter(const std::shared_ptr<Waiter>& w) = 0;
  virtual void RemoveWaiter(const Waiter* w) = 0;
};

namespace chan_internal {
// Removes one waiter from a list; used with the owner's lock held.
inline void Erase(std::vector<std::shared_ptr<Waiter>>& ws, const Waiter* w) {
  auto it = std::find_if(ws.begin(), ws.end(), [&](const auto& p) { return p.get() == w; });
  if (it != ws.end()) ws.erase(it);
}
// Waits until `ready` holds or ctx ends; defined in context.cc to break the include cycle.
void WaitWithContext(const Context* ctx, const std::shared_ptr<Waiter>& w,
                     const std::function<bool()>& ready);
}  // namespace chan_internal

template <typename T>
class Chan {
 public:
  Chan() = default;  // the null channel
  explicit Chan(size_t capacity) : s_(std::make_shared<State>(capacity)) {}

  bool IsNull() const { return s_ == nullptr; }
  size_t Cap() const { return s_ ? s_->cap : 0; }
  size_t Len() const {
    if (!s_) return 0;
    std::lock_guard<std::mutex> l(s_->mu);
    return s_->buf.size();
  }
  friend bool operator==(const Chan& a, const Chan& b) { return a.s_ == b.s_; }

  // Sends v; waits for room or a receiver. False when the channel is closed or the context
  // ended first (the value was then not delivered). A null ctx waits for ever.
  bool Send(const Context& ctx, T v) const { return SendImpl(&ctx, std::move(v)); }
  bool Send(T v) const { return SendImpl(nullptr, std::move(v)); }
  // Sends only when that needs no wait (room in the buffer; never for capacity 0).
  bool TrySend(T v) const {
    if (!s_) return false;
    std::lock_guard<std::mutex> l(s_->mu);
    if (s_->closed || s_->buf.size() >= s_->cap || !s_->senders.empty()) return false;
    s_->buf.push_back(std::move(v));
    s_->NotifyReceivers();
    return true;
  }

  // Receives a value; nullopt when the channel is closed and drained or ctx ended.
  std::optional<T> Recv(const Context& ctx) const { return RecvImpl(&ctx); }
  std::optional<T> Recv() const { return RecvImpl(nullptr); }
  // Receives without waiting: a value, or nullopt when none is ready (see Closed()).
  std::optional<T> TryRecv() const {
    if (!s_) return std::nullopt;
    std::lock_guard<std::mutex> l(s_->mu);
    auto r = s_->TakeLocked();
    if (r.kind == Taken::kValue) return std::move(r.value);
    return std::nullopt;
  }
  // True once the channel is closed and drained.
  bool Drained() const {
    if (!s_) return false;
    std::lock_guard<std::mutex> l(s_->mu);
    return s_->closed && s_->buf.empty() && s_->senders.empty();
  }

  void Close() const {
    if (!s_) return;
    std::lock_guard<std::mutex> l(s_->mu);
    if (s_->closed) return;
    s_->closed = true;
    for (auto& snd : s_->senders) {
      snd->failed = true;
      snd->waiter->Notify();
    }
    s_->senders.clear();
    s_->NotifyReceivers();
  }

  // Select's view: a receive case over this channel.
  enum class Taken { kNone, kValue, kClosed };
  struct TakeResult {
    Taken kind = Taken::kNone;
    std::optional<T> value;
  };
  TakeResult TryTake() const {
    if (!s_) return {};
    std::lock_guard<std::mutex> l(s_->mu);
    return s_->TakeLocked();
  }
  RecvSource* Source() const { return s_.get(); }

 private:
  struct PendingSend {
    T value;
    std::shared_ptr<Waiter> waiter;
    bool taken = false;
    bool failed = false;
  };

  struct State : RecvSource {
    explicit State(size_t c) : cap(c) {}
    const size_t cap;
    // mu guards everything below.
    mutable std::mutex mu;
    std::deque<T> buf;
    std::deque<std::shared_ptr<PendingSend>> senders;  // blocked senders in arrival order
    std::vector<std::shared_ptr<Waiter>> receivers;    // blocked receivers and selects
    bool closed = false;

    void AddWaiter(const std::shared_ptr<Waiter>& w) override {
      std::lock_guard<std::mutex> l(mu);
      receivers.push_back(w);
    }
    void RemoveWaiter(const Waiter* w) override {
      std::lock_guard<std::mutex> l(mu);
      chan_internal::Erase(receivers, w);
    }
    void NotifyReceivers() {
      for (auto& w : receivers) w->Notify();
    }
    TakeResult TakeLocked() {
      TakeResult r;
      if (!buf.empty()) {
        r.kind = Taken::kValue;
        r.value = std::move(buf.front());
        buf.pop_front();
        if (!senders.empty()) {  // room opened: the oldest blocked sender moves in
          auto snd = senders.front();
          senders.pop_front();
          buf.push_back(std::move(snd->value));
          snd->taken = true;
          snd->waiter->Notify();
        }
        return r;
      }
      if (!senders.empty()) {  // capacity 0: take straight from the sender
        auto snd = senders.front();
        senders.pop_front();
        r.kind = Taken::kValue;
        r.value = std::move(snd->value);
        snd->taken = true;
        snd->waiter->Notify();
        return r;
      }
      if (closed) r.kind = Taken::kClosed;
      return r;
    }
  };

  bool SendImpl(const Context* ctx, T v) const;
  std::optional<T> RecvImpl(const Context* ctx) const;

  std::shared_ptr<State> s_;
};

template <typename T>
bool Chan<T>::SendImpl(const Context* ctx, T v) const {
  auto w = std::make_shared<Waiter>();
  std::shared_ptr<PendingSend> snd;
  if (s_) {
    std::lock_guard<std::mutex> l(s_->mu);
    if (s_->closed) return false;
    if (s_->buf.size() < s_->cap && s_->senders.empty()) {
      s_->buf.push_back(std::move(v));
      s_->NotifyReceivers();
      return true;
    }
    snd = std::make_shared<PendingSend>(PendingSend{std::move(v), w});
    s_->senders.push_back(snd);
    s_->NotifyReceivers();
  }
  chan_internal::WaitWithContext(ctx, w, [&] {
    if (!s_) return false;
    std::lock_guard<std::mutex> l(s_->mu);
    return snd->taken || snd->failed;
  });
  if (!s_) return false;
  std::lock_guard<std::mutex> l(s_->mu);
  if (snd->taken) return true;
  if (!snd->failed) {  // the context ended first: withdraw the offer
    auto it = std::find(s_->senders.begin(), s_->senders.end(), snd);
    if (it != s_->senders.end()) s_->senders.erase(it);
  }
  return false;
}

template <typename T>
std::optional<T> Chan<T>::RecvImpl(const Context* ctx) const {
  auto w = std::make_shared<Waiter>();
  if (s_) s_->AddWaiter(w);
  TakeResult r;
  chan_internal::WaitWithContext(ctx, w, [&] {
    if (!s_) return false;
    std::lock_guard<std::mutex> l(s_->mu);
    r = s_->TakeLocked();
    return r.kind != Taken::kNone;
  });
  if (s_) s_->RemoveWaiter(w.get());
  if (r.kind == Taken::kValue) return std::move(r.value);
  return std::nullopt;
}

}  // namespace korvel::base
