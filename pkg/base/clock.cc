#include "pkg/base/clock.h"

#include <map>
#include <thread>
#include <vector>

namespace korvel::base {
namespace {

// One scheduled timer or ticker, shared between the handle and the schedule. `Key` is the
// deadline type (steady time points for the real clock, Time for the fake one).
template <typename Key>
struct Entry {
  Chan<Time> ch;             // fire channel (capacity 1), null for callbacks
  std::function<void()> fn;  // callback, empty for channel timers
  // Guarded by the owning clock's mutex:
  Duration period{0};  // tickers: re-arm interval
  bool armed = false;
  Key when{};  // with seq, the key in the schedule while armed
  uint64_t seq = 0;
};

// A callback entry for fn, else a channel timer's.
template <typename Key>
std::shared_ptr<Entry<Key>> MakeEntry(std::function<void()> fn) {
  auto e = std::make_shared<Entry<Key>>();
  if (fn) {
    e->fn = std::move(fn);
  } else {
    e->ch = Chan<Time>(1);
  }
  return e;
}

// A deadline-ordered schedule shared by the real and the fake clock; every call with the
// owning clock's mutex held.
//
// A channel timer's fire is sent with that mutex still held (the send never blocks: the
// channel has capacity 1 and a fire nobody took stays), so firing and disarming exclude
// each other: a Stop or Reset either disarms the timer before it fires or finds the fire in
// the channel and discards it. Callbacks run after the mutex is released.
template <typename Key>
class Schedule {
 public:
  using E = Entry<Key>;

  void Arm(const std::shared_ptr<E>& e, Key when) {
    Disarm(e);
    e->armed = true;
    e->when = when;
    e->seq = ++next_;
    q_.emplace(std::make_pair(when, e->seq), e);
  }
  bool Disarm(const std::shared_ptr<E>& e) {
    if (!e->armed) return false;
    q_.erase(std::make_pair(e->when, e->seq));
    e->armed = false;
    return true;
  }
  // Disarms and discards a fire nobody took; true when the timer was still armed.
  bool Stop(const std::shared_ptr<E>& e) {
    bool was = Disarm(e);
    e->ch.TryRecv();
    return was;
  }
  bool Empty() const { return q_.empty(); }
  bool HasAt(const Key& when) const {
    auto it = q_.lower_bound(std::make_pair(when, uint64_t{0}));
    return it != q_.end() && !(when < it->first.first) && !(it->first.first < when);
  }
  size_t Size() const { return q_.size(); }
  Key First() const { return q_.begin()->first.first; }
  // Takes the first entry off the schedule (a ticker is re-armed one period on) and fires
  // a channel timer at `now`. Returns the entry when its callback is still to run.
  std::shared_ptr<E> FireFirst(const Time& now) {
    auto e = q_.begin()->second;
    Key when = q_.begin()->first.first;
    q_.erase(q_.begin());
    e->armed = false;
    if (e->period > Duration::zero()) Arm(e, when + e->period);
    if (e->fn) return e;
    e->ch.TrySend(now);  // capacity 1: a fire nobody took stays, later ones drop
    return nullptr;
  }

 private:
  std::map<std::pair<Key, uint64_t>, std::shared_ptr<E>> q_;
  uint64_t next_ = 0;
};

// ---- real clock ----

using Steady = std::chrono::steady_clock;
using RealEntry = Entry<Steady::time_point>;

class TimerService {
 public:
  static TimerService& Get() {
    static TimerService s;
    return s;
  }
  ~TimerService() {
    {
      std::lock_guard<std::mutex> l(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // Arms (re-arms) for d from now, with the given period (0 for a one-shot timer),
  // discarding a fire nobody took; true when it was still armed.
  bool Arm(const std::shared_ptr<RealEntry>& e, Duration d, Duration period) {
    std::lock_guard<std::mutex> l(mu_);
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    bool was = sched_.Stop(e);
    e->period = period;
    sched_.Arm(e, Steady::now() + d);
    cv_.notify_all();
    return was;
  }
  bool Stop(const std::shared_ptr<RealEntry>& e) {
    std::lock_guard<std::mutex> l(mu_);
    return sched_.Stop(e);
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> l(mu_);
    while (!quit_) {
      if (sched_.Empty()) {
        cv_.wait(l);
        continue;
      }
      auto when = sched_.First();
      if (Steady::now() < when) {
        cv_.wait_until(l, when);
        continue;
      }
      if (auto e = sched_.FireFirst(Time::SystemNow())) {
        l.unlock();
        e->fn();
        l.lock();
      }
    }
  }

  std::mutex mu_;  // guards everything below and the entries' scheduling fields
  std::condition_variable cv_;
  Schedule<Steady::time_point> sched_;
  bool quit_ = false;
  std::thread thread_;
};

class RealTimer : public Timer {
 public:
  explicit RealTimer(std::shared_ptr<RealEntry> e) : e_(std::move(e)) {}
  ~RealTimer() override { TimerService::Get().Stop(e_); }
  Chan<Time> C() const override { return e_->ch; }
  bool Stop() override { return TimerService::Get().Stop(e_); }
  bool Reset(Duration d) override { return TimerService::Get().Arm(e_, d, Duration::zero()); }

 private:
  std::shared_ptr<RealEntry> e_;
};

class RealTicker : public Ticker {
 public:
  explicit RealTicker(std::shared_ptr<RealEntry> e) : e_(std::move(e)) {}
  ~RealTicker() override { TimerService::Get().Stop(e_); }
  Chan<Time> C() const override { return e_->ch; }
  void Stop() override { TimerService::Get().Stop(e_); }
  void Reset(Duration d) override { TimerService::Get().Arm(e_, d, d); }

 private:
  std::shared_ptr<RealEntry> e_;
};

std::shared_ptr<RealEntry> NewRealEntry(Duration d, Duration period,
                                        std::function<void()> fn = nullptr) {
  auto e = MakeEntry<Steady::time_point>(std::move(fn));
  TimerService::Get().Arm(e, d, period);
  return e;
}

class RealClock : public Clock {
 public:
  Time Now() const override { return Time::SystemNow(); }
  std::unique_ptr<Timer> NewTimer(Duration d) override {
    return std::make_unique<RealTimer>(NewRealEntry(d, Duration::zero()));
  }
  std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> f) override {
    return std::make_unique<RealTimer>(NewRealEntry(d, Duration::zero(), std::move(f)));
  }
  std::unique_ptr<Ticker> NewTicker(Duration d) override {
    return std::make_unique<RealTicker>(NewRealEntry(d, d));
  }
  Chan<Time> After(Duration d) override {
    return NewRealEntry(d, Duration::zero())->ch;  // the schedule keeps it until it fires
  }
};

}  // namespace

Clock& SystemClock() {
  static RealClock c;
  // The timer service must outlive every user of the clock that runs during exit.
  TimerService::Get();
  return c;
}

// ---- fake clock ----

using FakeEntry = Entry<Time>;

struct FakeClock::Impl {
  mutable std::mutex mu;  // guards everything below and the entries' scheduling fields
  mutable std::condition_variable armed_cv;
  Time now;
  Schedule<Time> sched;
  uint64_t arms = 0;  // every arming so far, re-arms included

  // As TimerService::Arm.
  bool Arm(const std::shared_ptr<FakeEntry>& e, Duration d, Duration period) {
    bool was;
    {
      std::lock_guard<std::mutex> l(mu);
      was = sched.Stop(e);
      e->period = period;
      sched.Arm(e, now + d);
      ++arms;
    }
    armed_cv.notify_all();
    return was;
  }
  bool Stop(const std::shared_ptr<FakeEntry>& e) {
    std::lock_guard<std::mutex> l(mu);
    return sched.Stop(e);
  }
  std::shared_ptr<FakeEntry> NewEntry(Duration d, Duration period,
                                      std::function<void()> fn = nullptr) {
    auto e = MakeEntry<Time>(std::move(fn));
    Arm(e, d, period);
    return e;
  }
};

namespace {

class FakeTimer : public Timer {
 public:
  FakeTimer(std::shared_ptr<FakeClock::Impl> c, std::shared_ptr<FakeEntry> e)
      : c_(std::move(c)), e_(std::move(e)) {}
  ~FakeTimer() override { c_->Stop(e_); }
  Chan<Time> C() const override { return e_->ch; }
  bool Stop() override { return c_->Stop(e_); }
  bool Reset(Duration d) override { return c_->Arm(e_, d, Duration::zero()); }

 private:
  std::shared_ptr<FakeClock::Impl> c_;
  std::shared_ptr<FakeEntry> e_;
};

class FakeTicker : public Ticker {
 public:
  FakeTicker(std::shared_ptr<FakeClock::Impl> c, std::shared_ptr<FakeEntry> e)
      : c_(std::move(c)), e_(std::move(e)) {}
  ~FakeTicker() override { c_->Stop(e_); }
  Chan<Time> C() const override { return e_->ch; }
  void Stop() override { c_->Stop(e_); }
  void Reset(Duration d) override { c_->Arm(e_, d, d); }

 private:
  std::shared_ptr<FakeClock::Impl> c_;
  std::shared_ptr<FakeEntry> e_;
};

}  // namespace

FakeClock::FakeClock(Time start) : impl_(std::make_shared<Impl>()) { impl_->now = start; }
FakeClock::~FakeClock() = default;

Time FakeClock::Now() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->now;
}

std::unique_ptr<Timer> FakeClock::NewTimer(Duration d) {
  return std::make_unique<FakeTimer>(impl_, impl_->NewEntry(d, Duration::zero()));
}

std::unique_ptr<Timer> FakeClock::AfterFunc(Duration d, std::function<void()> f) {
  return std::make_unique<FakeTimer>(impl_, impl_->NewEntry(d, Duration::zero(), std::move(f)));
}

std::unique_ptr<Ticker> FakeClock::NewTicker(Duration d) {
  return std::make_unique<FakeTicker>(impl_, impl_->NewEntry(d, d));
}

Chan<Time> FakeClock::After(Duration d) { return impl_->NewEntry(d, Duration::zero())->ch; }

void FakeClock::Advance(Duration d) {
  std::unique_lock<std::mutex> l(impl_->mu);
  Time target = impl_->now + d;
  while (!impl_->sched.Empty() && impl_->sched.First() <= target) {
    Time when = impl_->sched.First();
    if (when > impl_->now) impl_->now = when;
    if (auto e = impl_->sched.FireFirst(impl_->now)) {
      l.unlock();
      e->fn();
      l.lock();
    }
  }
  if (target > impl_->now) impl_->now = target;
}

size_t FakeClock::Armed() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->sched.Size();
}

void FakeClock::BlockUntilArmed(size_t n) const {
  std::unique_lock<std::mutex> l(impl_->mu);
  impl_->armed_cv.wait(l, [&] { return impl_->sched.Size() >= n; });
}

bool FakeClock::BlockUntilArmed(size_t n, Duration limit) const {
  std::unique_lock<std::mutex> l(impl_->mu);
  return impl_->armed_cv.wait_for(l, limit, [&] { return impl_->sched.Size() >= n; });
}

void FakeClock::BlockUntilArms(uint64_t n) const {
  std::unique_lock<std::mutex> l(impl_->mu);
  impl_->armed_cv.wait(l, [&] { return impl_->arms >= n; });
}

void FakeClock::BlockUntilTimerAt(Time when) const {
  std::unique_lock<std::mutex> l(impl_->mu);
  impl_->armed_cv.wait(l, [&] { return impl_->sched.HasAt(when); });
}

bool FakeClock::BlockUntilTimerAt(Time when, Duration limit) const {
  std::unique_lock<std::mutex> l(impl_->mu);
  return impl_->armed_cv.wait_for(l, limit, [&] { return impl_->sched.HasAt(when); });
}

std::optional<Duration> FakeClock::NextDeadline() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  if (impl_->sched.Empty()) return std::nullopt;
  return impl_->sched.First() - impl_->now;
}

}  // namespace korvel::base
