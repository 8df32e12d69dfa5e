// Clock: the source of time and timers, passed to every component that waits (never
// reached for), so tests run on FakeClock. Timers and tickers deliver on a channel of
// capacity 1 (a tick that nobody took is dropped). Stop and Reset are final for the fire
// they replace: once either returns, the old fire has been discarded if nobody took it and
// will never arrive later. Destroying a Timer or Ticker stops it. AfterFunc runs its
// function on the clock's own thread (real clock) or in the caller of Advance (fake clock),
// without the clock's lock; the function must not block. For an AfterFunc timer, Stop
// returning false means the function has started (or finished): Stop does not wait for it.
// All operations are thread-safe.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "pkg/base/chan.h"
#include "pkg/base/time.h"

namespace korvel::base {

class Timer {
 public:
  virtual ~Timer() = default;
  // The fire channel (null for AfterFunc timers).
  virtual Chan<Time> C() const = 0;
  // Disarms and discards a fire nobody took; true when the timer was still armed.
  virtual bool Stop() = 0;
  // Re-arms for d from now, as Stop first; true when the timer was still armed.
  virtual bool Reset(Duration d) = 0;
};

class Ticker {
 public:
  virtual ~Ticker() = default;
  virtual Chan<Time> C() const = 0;
  virtual void Stop() = 0;
  virtual void Reset(Duration d) = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
  virtual std::unique_ptr<Timer> NewTimer(Duration d) = 0;
  virtual std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> f) = 0;
  virtual std::unique_ptr<Ticker> NewTicker(Duration d) = 0;
  // A channel that receives the time once d has passed; the clock owns its timer.
  virtual Chan<Time> After(Duration d) = 0;
  Duration Since(const Time& t) const { return Now() - t; }
};

// The process's real clock (system wall time with a monotonic reading; timers on the
// steady clock, served by one thread that lives until exit).
Clock& SystemClock();

// A clock that moves only when told. Advance fires, in deadline order, every timer due
// up to the new time, moving Now to each deadline as it fires it.
class FakeClock : public Clock {
 public:
  explicit FakeClock(Time start = Time::Date(2026, 1, 1, 0, 0, 0, 0));
  ~FakeClock() override;

  Time Now() const override;
  std::unique_ptr<Timer> NewTimer(Duration d) override;
  std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> f) override;
  std::unique_ptr<Ticker> NewTicker(Duration d) override;
  Chan<Time> After(Duration d) override;

  void Advance(Duration d);
  // Number of armed timers and tickers.
  size_t Armed() const;
  // Blocks until at least n timers or tickers are armed.
  void BlockUntilArmed(size_t n) const;
  // The same, giving up after `limit` of real time (so a test fails instead of hanging);
  // false when it gave up.
  bool BlockUntilArmed(size_t n, Duration limit) const;
  // Blocks until timers and tickers have been armed n times in all (re-arms count), which
  // tells that a component has reached a known step.
  void BlockUntilArms(uint64_t n) const;
  // Blocks until a timer or ticker is armed to fire exactly at `when`.
  void BlockUntilTimerAt(Time when) const;
  // The same, giving up after `limit` of real time; false when it gave up.
  bool BlockUntilTimerAt(Time when, Duration limit) const;
  // The time until the earliest armed timer fires; nullopt when none is armed.
  std::optional<Duration> NextDeadline() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace korvel::base
