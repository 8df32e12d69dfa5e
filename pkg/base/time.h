// Points in time and durations. Time is a wall-clock instant with nanoseconds over the
// whole proleptic Gregorian range (year 0 included, which yearless log stamps give) and a
// fixed zone offset used only when it is shown; its zero value is 0001-01-01T00:00:00Z.
// A Time read from a clock also carries a monotonic reading, so that the difference of two
// such readings is immune to wall-clock steps. Plain values; thread-compatible.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace korvel::base {

using Duration = std::chrono::nanoseconds;
using std::chrono_literals::operator""ns;
using std::chrono_literals::operator""us;
using std::chrono_literals::operator""ms;
using std::chrono_literals::operator""s;
using std::chrono_literals::operator""min;
using std::chrono_literals::operator""h;

class Time {
 public:
  Time() = default;  // the zero time

  static Time Unix(int64_t sec, int64_t nsec = 0);
  static Time UnixNano(int64_t ns) { return Unix(0, ns); }
  // From civil fields in the given zone offset (seconds east of UTC). Fields may be out of
  // their ranges and are normalised as calendar arithmetic does.
  static Time Date(int64_t year, int month, int day, int hour, int min, int sec, int64_t nsec,
                   int32_t offset_sec = 0);
  // Now from the system clock, with a monotonic reading.
  static Time SystemNow();

  bool IsZero() const { return sec_ == 0 && nsec_ == 0; }
  int64_t UnixSeconds() const { return sec_ - kUnixToInternal; }
  int64_t UnixNanos() const { return UnixSeconds() * 1000000000 + nsec_; }
  int32_t Nanosecond() const { return nsec_; }
  int32_t Offset() const { return offset_; }

  // The same instant shown in another zone offset, in UTC, or in the local zone.
  Time In(int32_t offset_sec) const;
  Time UTC() const { return In(0); }
  Time Local() const;
  // The same instant without its monotonic reading (what records keep).
  Time StripMono() const {
    Time t = *this;
    t.mono_ = 0;
    return t;
  }

  struct Civil {
    int64_t year;
    int month, day, hour, minute, second;
    int32_t nsec;
    int weekday;  // 0 = Sunday
    int yday;     // 1-based day of the year
  };
  Civil ToCivil() const;  // in the time's own offset

  Time Add(Duration d) const;
  Duration Sub(const Time& o) const;  // monotonic when both carry a reading
  bool Before(const Time& o) const { return Cmp(o) < 0; }
  bool After(const Time& o) const { return Cmp(o) > 0; }
  bool Equal(const Time& o) const { return Cmp(o) == 0; }  // same instant
  int Cmp(const Time& o) const;

  friend Time operator+(const Time& t, Duration d) { return t.Add(d); }
  friend Time operator-(const Time& t, Duration d) { return t.Add(-d); }
  friend Duration operator-(const Time& a, const Time& b) { return a.Sub(b); }
  friend bool operator<(const Time& a, const Time& b) { return a.Cmp(b) < 0; }
  friend bool operator<=(const Time& a, const Time& b) { return a.Cmp(b) <= 0; }
  friend bool operator>(const Time& a, const Time& b) { return a.Cmp(b) > 0; }
  friend bool operator>=(const Time& a, const Time& b) { return a.Cmp(b) >= 0; }
  // Equality of instant and shown offset (what a round trip through text preserves).
  friend bool operator==(const Time& a, const Time& b) {
    return a.sec_ == b.sec_ && a.nsec_ == b.nsec_ && a.offset_ == b.offset_;
  }

  // RFC 3339 with up to nine fraction digits, trailing zeros trimmed ("Z" for UTC).
  std::string RFC3339Nano() const;
  // RFC 3339 without fraction.
  std::string RFC3339() const;
  // Parses RFC 3339 text with any number of fraction digits.
  static Result<Time> ParseRFC3339(std::string_view text);

  // Seconds from 0001-01-01T00:00:00Z to 1970-01-01T00:00:00Z.
  static constexpr int64_t kUnixToInternal = 62135596800;

 private:
  friend class RealClock;
  int64_t sec_ = 0;      // seconds since 0001-01-01T00:00:00Z
  int32_t nsec_ = 0;     // [0, 1e9)
  int32_t offset_ = 0;   // zone offset shown, seconds east of UTC
  int64_t mono_ = 0;     // steady-clock nanoseconds + 1; 0 = none
};

// The compact duration text: 10ms, 1.5ms, 1.28s, 1m30s, 1h0m0s, 0s, µs with the micro sign.
std::string FormatDuration(Duration d);

}  // namespace korvel::base

