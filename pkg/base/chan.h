// Chan<T>: a channel between tasks. Capacity 0 is a true hand-off (Send returns once a
// receiver took the value), capacity N buffers N values. A default-constructed Chan is the
// null channel: never ready, sends and receives on it wait for their context.
// Close is idempotent; a closed, drained channel reads as absent (nullopt); a send on a
// closed channel fails. All operations are thread-safe. Select (select.h) waits on many.
//
// Lifetime: a Chan is a handle to shared state; copies share it. A call reads the handle
// only on entry and then holds the state itself, so a handle may be destroyed as soon as no
// call through it is still being entered: the requester may free its reply channel right
// after its Recv returns, while the sender is still inside its Send on the same handle.
//
// Each value sent wakes one blocked receiver (Close wakes them all).
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "pkg/base/chan_internal.h"

namespace korvel::base {

class Context;
class Select;
using Unit = std::monostate;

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
  bool Send(const Context& ctx, T v) const { return SendImpl(s_, &ctx, std::move(v)); }
  bool Send(T v) const { return SendImpl(s_, nullptr, std::move(v)); }
  // Sends only when that needs no wait (room in the buffer; never for capacity 0).
  bool TrySend(T v) const {
    if (!s_) return false;
    std::lock_guard<std::mutex> l(s_->mu);
    if (s_->closed || s_->buf.size() >= s_->cap || !s_->senders.empty()) return false;
    s_->buf.push_back(std::move(v));
    s_->NotifyOne();
    return true;
  }

  // Receives a value; nullopt when the channel is closed and drained or ctx ended.
  std::optional<T> Recv(const Context& ctx) const { return RecvImpl(s_, &ctx); }
  std::optional<T> Recv() const { return RecvImpl(s_, nullptr); }
  // Receives without waiting: a value, or nullopt when none is ready (see Drained()).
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
    for (auto* snd : s_->senders) {
      snd->failed = true;
      snd->waiter->Notify();
    }
    s_->senders.clear();
    for (auto* w : s_->receivers) w->Notify();
  }

 private:
  friend class Select;
  friend struct internal::ChanAccess;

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
  internal::RecvSource* Source() const { return s_.get(); }

  // A blocked sender's offer; lives on the sender's stack while it is queued.
  struct PendingSend {
    T value;
    internal::Waiter* waiter;
    bool taken = false;
    bool failed = false;
  };

  struct State : internal::RecvSource {
    explicit State(size_t c) : cap(c) {}
    const size_t cap;
    // mu guards everything below; waiters are notified only with it held.
    mutable std::mutex mu;
    std::deque<T> buf;
    std::deque<PendingSend*> senders;          // blocked senders in arrival order
    std::vector<internal::Waiter*> receivers;  // blocked receivers and selects
    bool closed = false;

    void AddWaiter(internal::Waiter* w) override {
      std::lock_guard<std::mutex> l(mu);
      receivers.push_back(w);
    }
    void RemoveWaiter(internal::Waiter* w) override {
      std::lock_guard<std::mutex> l(mu);
      RemoveWaiterLocked(w);
    }
    void RemoveWaiterLocked(internal::Waiter* w) {
      auto it = std::find(receivers.begin(), receivers.end(), w);
      if (it != receivers.end()) receivers.erase(it);
      if (!closed && (!buf.empty() || !senders.empty())) NotifyOne();
    }
    // Wakes the first receiver not already woken; a value that finds all of them woken is
    // handed on by RemoveWaiter.
    void NotifyOne() {
      for (auto* w : receivers) {
        if (w->NotifyIfIdle()) return;
      }
    }
    TakeResult TakeLocked() {
      TakeResult r;
      if (!buf.empty()) {
        r.kind = Taken::kValue;
        r.value = std::move(buf.front());
        buf.pop_front();
        if (!senders.empty()) {  // room opened: the oldest blocked sender moves in
          auto* snd = senders.front();
          senders.pop_front();
          buf.push_back(std::move(snd->value));
          snd->taken = true;
          snd->waiter->Notify();
        }
        return r;
      }
      if (!senders.empty()) {  // capacity 0: take straight from the sender
        auto* snd = senders.front();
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

  // Static, and given the state: nothing of the handle is read once a call is under way.
  static bool SendImpl(std::shared_ptr<State> s, const Context* ctx, T v);
  static std::optional<T> RecvImpl(std::shared_ptr<State> s, const Context* ctx);

  std::shared_ptr<State> s_;
};

namespace internal {
struct ChanAccess {
  template <typename T>
  static RecvSource* Source(const Chan<T>& ch) {
    return ch.Source();
  }
};
}  // namespace internal

template <typename T>
bool Chan<T>::SendImpl(std::shared_ptr<State> s, const Context* ctx, T v) {
  internal::Waiter w;
  if (!s) {  // the null channel: wait for the context
    internal::WaitWithContext(ctx, w, [] { return false; });
    return false;
  }
  std::optional<PendingSend> snd;
  {
    std::lock_guard<std::mutex> l(s->mu);
    if (s->closed) return false;
    if (s->buf.size() < s->cap && s->senders.empty()) {
      s->buf.push_back(std::move(v));
      s->NotifyOne();
      return true;
    }
    snd.emplace(PendingSend{std::move(v), &w});
    s->senders.push_back(&*snd);
    if (s->cap == 0) s->NotifyOne();  // a full buffer's receivers were woken already
  }
  internal::WaitWithContext(ctx, w, [&] {
    std::lock_guard<std::mutex> l(s->mu);
    return snd->taken || snd->failed;
  });
  std::lock_guard<std::mutex> l(s->mu);
  if (snd->taken) return true;
  if (!snd->failed) {  // the context ended first: withdraw the offer
    auto it = std::find(s->senders.begin(), s->senders.end(), &*snd);
    if (it != s->senders.end()) s->senders.erase(it);
  }
  return false;
}

template <typename T>
std::optional<T> Chan<T>::RecvImpl(std::shared_ptr<State> s, const Context* ctx) {
  internal::Waiter w;
  if (!s) {
    internal::WaitWithContext(ctx, w, [] { return false; });
    return std::nullopt;
  }
  TakeResult r;
  {
    std::lock_guard<std::mutex> l(s->mu);
    r = s->TakeLocked();
    if (r.kind == Taken::kNone) s->receivers.push_back(&w);
  }
  if (r.kind == Taken::kNone) {
    internal::WaitWithContext(ctx, w, [&] {
      std::lock_guard<std::mutex> l(s->mu);
      r = s->TakeLocked();
      if (r.kind != Taken::kNone) s->RemoveWaiterLocked(&w);
      return r.kind != Taken::kNone;
    });
    if (r.kind == Taken::kNone) s->RemoveWaiter(&w);
  }
  if (r.kind == Taken::kValue) return std::move(r.value);
  return std::nullopt;
}

}  // namespace korvel::base
