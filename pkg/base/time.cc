/*
 * Converts between calendar fields, text and a count of seconds plus nanoseconds, and does
 * arithmetic on the result. Date, SystemNow and ParseRFC3339 all end in Unix, which brings the
 * nanoseconds into [0, 1e9); Cmp and Add rely on that range. Output goes the other way, from
 * ToCivil through RFC3339 to RFC3339Nano. The zone offset shifts only the fields shown, never the
 * stored instant. Sub and Cmp use the monotonic readings when both sides have one and the wall
 * clock otherwise.
 */
#include "pkg/base/time.h"

#include <time.h>

#include <cstdio>
#include <limits>

namespace korvel::base {
namespace {

constexpr int64_t kNanos = 1000000000;

// Days since 1970-01-01 of a civil date (proleptic Gregorian), valid for any year.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // comes last.
  y -= m <= 2;
  // Rounds down for negative years too, which keeps yoe in [0, 399]. An era is 400 years, or
  // 146097 days.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // (153 * k + 2) / 5 is the number of days before the k-th month after March: April has k = 1 and
  // gives 31.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The inverse of DaysFromCivil, through the same March-based years and 400-year eras.
void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes out the leap days passed so far, so that dividing by 365 does not run into the next year
  // early.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Day 31 gives (155 + 2) / 153 = 1, April, and the next line makes it day 31 - 31 + 1 = 1.
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y += m <= 2;
}

// Rounds towards minus infinity where C++ division truncates: FloorDiv(-1, 12) is -1, not 0.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

int64_t SteadyNanos() {
  return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string FormatOffset(int32_t off) {
  if (off == 0) return "Z";
  char sign = off < 0 ? '-' : '+';
  int a = off < 0 ? -off : off;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, a / 3600, (a / 60) % 60);
  return buf;
}

}  // namespace

Time Time::Unix(int64_t sec, int64_t nsec) {
  // The seconds take the carry before nsec is reduced, as both steps need the original nsec.
  // Unix(0, -1) becomes second -1 with 999999999 ns.
  sec += FloorDiv(nsec, kNanos);
  nsec -= FloorDiv(nsec, kNanos) * kNanos;
  Time t;
  t.sec_ = sec + kUnixToInternal;
  t.nsec_ = static_cast<int32_t>(nsec);
  return t;
}

Time Time::Date(int64_t year, int month, int day, int hour, int min, int sec, int64_t nsec,
                int32_t offset_sec) {
  // Normalise the month into [1, 12] first; the rest is plain second arithmetic.
  int64_t m0 = static_cast<int64_t>(month) - 1;
  // Month 13 gives m0 = 12, so January of the next year; month 0 gives m0 = -1, so December of the
  // year before.
  year += FloorDiv(m0, 12);
  m0 -= FloorDiv(m0, 12) * 12;
  int64_t days = DaysFromCivil(year, m0 + 1, 1) + (day - 1);
  // The fields are local time, so the offset is subtracted to reach UTC: 01:00 at +3600 is 00:00
  // UTC.
  int64_t secs = days * 86400 + int64_t{hour} * 3600 + int64_t{min} * 60 + sec - offset_sec;
  Time t = Unix(secs, nsec);
  t.offset_ = offset_sec;
  return t;
}

Time Time::SystemNow() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  Time t = Unix(ts.tv_sec, ts.tv_nsec);
  // The 1 keeps a real reading apart from 0, which means none; it cancels out when two readings
  // are subtracted.
  t.mono_ = SteadyNanos() + 1;
  return t;
}

Time Time::In(int32_t offset_sec) const {
  Time t = *this;
  t.offset_ = offset_sec;
  return t;
}

Time Time::Local() const {
  time_t s = static_cast<time_t>(UnixSeconds());
  tm lt{};
  // localtime_r fails when the year does not fit in tm; the time is then shown in UTC.
  if (localtime_r(&s, &lt) == nullptr) return In(0);
  return In(static_cast<int32_t>(lt.tm_gmtoff));
}

Time::Civil Time::ToCivil() const {
  int64_t local = sec_ - kUnixToInternal + offset_;
  int64_t days = FloorDiv(local, 86400);
  int64_t rem = local - days * 86400;
  Civil c{};
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>((rem / 60) % 60);
  c.second = static_cast<int>(rem % 60);
  c.nsec = nsec_;
  int64_t wd = (days + 4) % 7;  // 1970-01-01 was a Thursday
  // The remainder is negative for some days before 1970: day -5 gives -1, then 6, a Saturday.
  c.weekday = static_cast<int>(wd < 0 ? wd + 7 : wd);
  c.yday = static_cast<int>(days - DaysFromCivil(c.year, 1, 1) + 1);
  return c;
}

Time Time::Add(Duration d) const {
  int64_t n = d.count();
  Time t = *this;
  // The remainder has the sign of n, so total may be negative or reach past a second; FloorDiv
  // carries either way. 900 ms plus 200 ms gives total 1100000000, a carry of 1 and 100 ms.
  int64_t total = static_cast<int64_t>(nsec_) + n % kNanos;
  t.sec_ = sec_ + n / kNanos + FloorDiv(total, kNanos);
  t.nsec_ = static_cast<int32_t>(total - FloorDiv(total, kNanos) * kNanos);
  if (mono_ != 0) t.mono_ = mono_ + n;
  return t;
}

Duration Time::Sub(const Time& o) const {
  if (mono_ != 0 && o.mono_ != 0) return Duration(mono_ - o.mono_);
  // Saturates: instants ~292 years apart do not fit in a nanosecond count.
  __int128 d = static_cast<__int128>(sec_ - o.sec_) * kNanos + (nsec_ - o.nsec_);
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  if (d > kMax) return Duration(kMax);
  if (d < kMin) return Duration(kMin);
  return Duration(static_cast<int64_t>(d));
}

int Time::Cmp(const Time& o) const {
  // With two readings the wall clock is not consulted, so Equal can differ from operator==, which
  // compares the stored fields.
  if (mono_ != 0 && o.mono_ != 0) return mono_ < o.mono_ ? -1 : (mono_ > o.mono_ ? 1 : 0);
  if (sec_ != o.sec_) return sec_ < o.sec_ ? -1 : 1;
  if (nsec_ != o.nsec_) return nsec_ < o.nsec_ ? -1 : 1;
  return 0;
}

std::string Time::RFC3339() const {
  Civil c = ToCivil();
  char buf[64];
  if (c.year < 0 || c.year > 9999) {
    std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(c.year));
  } else {
    std::snprintf(buf, sizeof buf, "%04lld", static_cast<long long>(c.year));
  }
  std::string out = buf;
  std::snprintf(buf, sizeof buf, "-%02d-%02dT%02d:%02d:%02d", c.month, c.day, c.hour, c.minute,
                c.second);
  out += buf;
  return out + FormatOffset(offset_);
}

std::string Time::RFC3339Nano() const {
  std::string base = RFC3339();
  if (nsec_ == 0) return base;
  char frac[16];
  std::snprintf(frac, sizeof frac, ".%09d", nsec_);
  std::string f = frac;
  while (f.back() == '0') f.pop_back();
  // The fraction belongs before the zone, whose length is found by formatting the offset again.
  size_t zone = base.size() - FormatOffset(offset_).size();
  return base.substr(0, zone) + f + base.substr(zone);
}

Result<Time> Time::ParseRFC3339(std::string_view text) {
  auto bad = [&] {
    return Unexpected(Errorf("parsing time \"{}\" as RFC 3339: invalid syntax", text));
  };
  auto num = [&](size_t pos, size_t len, int64_t& out) {
    if (pos + len > text.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      out = out * 10 + (text[i] - '0');
    }
    return true;
  };
  int64_t y, mo, d, h, mi, s;
  // The size test must come before the indexed separators; 20 is the 19 characters up to the
  // seconds plus a Z.
  if (!num(0, 4, y) || text.size() < 20 || text[4] != '-' || !num(5, 2, mo) || text[7] != '-' ||
      !num(8, 2, d) || (text[10] != 'T' && text[10] != 't') || !num(11, 2, h) ||
      text[13] != ':' || !num(14, 2, mi) || text[16] != ':' || !num(17, 2, s)) {
    return bad();
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59) return bad();
  int mdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (d > mdays[mo - 1] + (mo == 2 && leap ? 1 : 0)) return bad();
  size_t pos = 19;
  int64_t nsec = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t start = pos;
    // Each digit is worth a tenth of the one before: .12 gives 100000000 + 20000000. After nine
    // digits scale is 0, so further ones are read but add nothing.
    int64_t scale = kNanos / 10;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      nsec += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  int32_t off = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int64_t oh, om;
    if (!num(pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !num(pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    off = static_cast<int32_t>(oh * 3600 + om * 60) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != text.size()) return bad();
  return Date(y, static_cast<int>(mo), static_cast<int>(d), static_cast<int>(h),
              static_cast<int>(mi), static_cast<int>(s), nsec, off);
}

std::string FormatDuration(Duration dur) {
  // Same layout as the conventional compact duration text: sub-second values get one
  // unit and a trimmed fraction; longer ones hours, minutes and fractional seconds.
  int64_t n = dur.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Negating the smallest int64 would overflow, so 1 is added before negating and again after it,
  // in unsigned arithmetic.
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  // Writes v / unit with the remainder as decimals. Leading zeros are kept: 1005000000 over
  // 1000000000 has remainder 5000000, digits 005000000, and gives 1.005.
  auto frac = [](uint64_t v, uint64_t unit) {
    std::string s = std::to_string(v / unit);
    uint64_t r = v % unit;
    if (r != 0) {
      std::string f;
      for (uint64_t div = unit / 10; div > 0; div /= 10) {
        f += static_cast<char>('0' + (r / div) % 10);
      }
      while (!f.empty() && f.back() == '0') f.pop_back();
      s += "." + f;
    }
    return s;
  };
  std::string out;
  if (u < 1000) {
    out = std::to_string(u) + "ns";
  } else if (u < 1000000) {
    out = frac(u, 1000) + "\u00b5s";
  } else if (u < 1000000000) {
    out = frac(u, 1000000) + "ms";
  } else {
    uint64_t secs = u / 1000000000;
    uint64_t sub = u % 1000000000;
    uint64_t h = secs / 3600, m = (secs / 60) % 60, s = secs % 60;
    // Whole seconds and the part below are joined again so that frac prints them as one number.
    std::string sec = frac(s * 1000000000 + sub, 1000000000) + "s";
    if (h > 0) {
      out = std::to_string(h) + "h" + std::to_string(m) + "m" + sec;
    } else if (m > 0) {
      out = std::to_string(m) + "m" + sec;
    } else {
      out = sec;
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace korvel::base
