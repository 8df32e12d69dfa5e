#include "pkg/base/clock.h"

#include <map>
#include <thread>
#include <vector>

namespace korvel::base {
namespace {

// One scheduled timer or ticker. Shared between the handle and the schedule.
struct Entry {
  Chan<Time> ch;                  // fire channel (capacity 1), null for callbacks
  std::function<void()> fn;       // callback, empty for channel timers
  Duration period{0};             // tickers: re-arm interval
  // Guarded by the owning scheduler's mutex:
  bool armed = false;
  uint64_t seq = 0;               // key in the schedule while armed
};

// A deadline-ordered schedule shared by the real and the fake clock. `Key` is the
// deadline type (steady time points for the real clock, Time for the fake one).
template <typename Key>
class Schedule {
 public:
  // All with mu held.
  void Arm(const std::shared_ptr<Entry>& e, Key when) {
    Disarm(e);
    e->armed = true;
    e->seq = ++next_;
    q_.emplace(std::make_pair(when, e->seq), e);
  }
  bool Disarm(const std::shared_ptr<Entry>& e) {
    if (!e->armed) return false;
    for (auto it = q_.begin(); it != q_.end(); ++it) {
      if (it->second == e) {
        q_.erase(it);
        break;
      }
    }
    e->armed = false;
    return true;
  }
  bool Empty() const { return q_.empty(); }
  bool HasAt(const Key& when) const {
    auto it = q_.lower_bound(std::make_pair(when, uint64_t{0}));
    return it != q_.end() && !(when < it->first.first) && !(it->first.first < when);
  }
  size_t Size() const { return q_.size(); }
  Key First() const { return q_.begin()->first.first; }
  std::shared_ptr<Entry> PopFirst() {
    auto e = q_.begin()->second;
    q_.erase(q_.begin());
    e->armed = false;
    return e;
  }

 private:
  std::map<std::pair<Key, uint64_t>, std::shared_ptr<Entry>> q_;
  uint64_t next_ = 0;
};

void Fire(const std::shared_ptr<Entry>& e, const Time& now) {
  if (e->fn) {
    e->fn();
  } else {
    e->ch.TrySend(now);  // capacity 1: a fire nobody took stays, later ones drop
  }
}

// ---- real clock ----

using Steady = std::chrono::steady_clock;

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

  void Arm(const std::shared_ptr<Entry>& e, Duration d) {
    std::lock_guard<std::mutex> l(mu_);
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    sched_.Arm(e, Steady::now() + d);
    cv_.notify_all();
  }
  bool Disarm(const std::shared_ptr<Entry>& e) {
    std::lock_guard<std::mutex> l(mu_);
    return sched_.Disarm(e);
  }
  void ArmPeriodic(const std::shared_ptr<Entry>& e, Duration period) {
    {
      std::lock_guard<std::mutex> l(mu_);
      e->period = period;
    }
    Arm(e, period);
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
      auto e = sched_.PopFirst();
      if (e->period > Duration::zero()) sched_.Arm(e, when + e->period);
      l.unlock();
      Fire(e, Time::SystemNow());
      l.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  Schedule<Steady::time_point> sched_;
  bool quit_ = false;
  std::thread thread_;
};

class RealTimer : public Timer {
 public:
  explicit RealTimer(std::shared_ptr<Entry> e) : e_(std::move(e)) {}
  ~RealTimer() override { TimerService::Get().Disarm(e_); }
  Chan<Time> C() const override { return e_->ch; }
  bool Stop() override {
    bool was = TimerService::Get().Disarm(e_);
    e_->ch.TryRecv();
    return was;
  }
  bool Reset(Duration d) override {
    bool was = Stop();
    TimerService::Get().Arm(e_, d);
    return was;
  }

 private:
  std::shared_ptr<Entry> e_;
};

class RealTicker : public Ticker {
 public:
  explicit RealTicker(std::shared_ptr<Entry> e) : e_(std::move(e)) {}
  ~RealTicker() override { TimerService::Get().Disarm(e_); }
  Chan<Time> C() const override { return e_->ch; }
  void Stop() override {
    TimerService::Get().Disarm(e_);
    e_->ch.TryRecv();
  }
  void Reset(Duration d) override {
    Stop();
    TimerService::Get().ArmPeriodic(e_, d);
  }

 private:
  std::shared_ptr<Entry> e_;
};

class RealClock : public Clock {
 public:
  Time Now() const override { return Time::SystemNow(); }
  std::unique_ptr<Timer> NewTimer(Duration d) override {
    auto e = std::make_shared<Entry>();
    e->ch = Chan<Time>(1);
    TimerService::Get().Arm(e, d);
    return std::make_unique<RealTimer>(e);
  }
  std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> f) override {
    auto e = std::make_shared<Entry>();
    e->fn = std::move(f);
    TimerService::Get().Arm(e, d);
    return std::make_unique<RealTimer>(e);
  }
  std::unique_ptr<Ticker> NewTicker(Duration d) override {
    auto e = std::make_shared<Entry>();
    e->ch = Chan<Time>(1);
    TimerService::Get().ArmPeriodic(e, d);
    return std::make_unique<RealTicker>(e);
  }
  Chan<Time> After(Duration d) override {
    auto e = std::make_shared<Entry>();
    e->ch = Chan<Time>(1);
    TimerService::Get().Arm(e, d);  // the schedule keeps the entry until it fires
    return e->ch;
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

struct FakeClock::Impl {
  mutable std::mutex mu;
  mutable std::condition_variable armed_cv;
  Time now;
  Schedule<Time> sched;
  uint64_t arms = 0;  // every arming so far, re-arms included

  void Arm(const std::shared_ptr<Entry>& e, Duration d) {
    {
      std::lock_guard<std::mutex> l(mu);
      sched.Arm(e, now + d);
      ++arms;
    }
    armed_cv.notify_all();
  }
  bool Disarm(const std::shared_ptr<Entry>& e) {
    std::lock_guard<std::mutex> l(mu);
    return sched.Disarm(e);
  }
};

namespace {

class FakeTimer : public Timer {
 public:
  FakeTimer(std::shared_ptr<FakeClock::Impl> c, std::shared_ptr<Entry> e)
      : c_(std::move(c)), e_(std::move(e)) {}
  ~FakeTimer() override { c_->Disarm(e_); }
  Chan<Time> C() const override { return e_->ch; }
  bool Stop() override {
    bool was = c_->Disarm(e_);
    e_->ch.TryRecv();
    return was;
  }
  bool Reset(Duration d) override {
    bool was = Stop();
    c_->Arm(e_, d);
    return was;
  }

 private:
  std::shared_ptr<FakeClock::Impl> c_;
  std::shared_ptr<Entry> e_;
};

class FakeTicker : public Ticker {
 public:
  FakeTicker(std::shared_ptr<FakeClock::Impl> c, std::shared_ptr<Entry> e)
      : c_(std::move(c)), e_(std::move(e)) {}
  ~FakeTicker() override { c_->Disarm(e_); }
  Chan<Time> C() const override { return e_->ch; }
  void Stop() override {
    c_->Disarm(e_);
    e_->ch.TryRecv();
  }
  void Reset(Duration d) override {
    Stop();
    {
      std::lock_guard<std::mutex> l(c_->mu);
      e_->period = d;
    }
    c_->Arm(e_, d);
  }

 private:
  std::shared_ptr<FakeClock::Impl> c_;
  std::shared_ptr<Entry> e_;
};

}  // namespace

FakeClock::FakeClock(Time start) : impl_(std::make_shared<Impl>()) { impl_->now = start; }
FakeClock::~FakeClock() = default;

Time FakeClock::Now() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->now;
}

std::unique_ptr<Timer> FakeClock::NewTimer(Duration d) {
  auto e = std::make_shared<Entry>();
  e->ch = Chan<Time>(1);
  impl_->Arm(e, d);
  return std::make_unique<FakeTimer>(impl_, e);
}

std::unique_ptr<Timer> FakeClock::AfterFunc(Duration d, std::function<void()> f) {
  auto e = std::make_shared<Entry>();
  e->fn = std::move(f);
  impl_->Arm(e, d);
  return std::make_unique<FakeTimer>(impl_, e);
}

std::unique_ptr<Ticker> FakeClock::NewTicker(Duration d) {
  auto e = std::make_shared<Entry>();
  e->ch = Chan<Time>(1);
  e->period = d;
  impl_->Arm(e, d);
  return std::make_unique<FakeTicker>(impl_, e);
}

Chan<Time> FakeClock::After(Duration d) {
  auto e = std::make_shared<Entry>();
  e->ch = Chan<Time>(1);
  impl_->Arm(e, d);
  return e->ch;
}

void FakeClock::Advance(Duration d) {
  std::unique_lock<std::mutex> l(impl_->mu);
  Time target = impl_->now + d;
  while (!impl_->sched.Empty() && impl_->sched.First() <= target) {
    Time when = impl_->sched.First();
    auto e = impl_->sched.PopFirst();
    if (when > impl_->now) impl_->now = when;
    if (e->period > Duration::zero()) impl_->sched.Arm(e, when + e->period);
    Time now = impl_->now;
    l.unlock();
    Fire(e, now);
    l.lock();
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

void FakeClock::BlockUntilArms(uint64_t n) const {
  std::unique_lock<std::mutex> l(impl_->mu);
  impl_->armed_cv.wait(l, [&] { return impl_->arms >= n; });
}

void FakeClock::BlockUntilTimerAt(Time when) const {
  std::unique_lock<std::mutex> l(impl_->mu);
  impl_->armed_cv.wait(l, [&] { return impl_->sched.HasAt(when); });
}

std::optional<Duration> FakeClock::NextDeadline() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  if (impl_->sched.Empty()) return std::nullopt;
  return impl_->sched.First() - impl_->now;
}

}  // namespace korvel::base
