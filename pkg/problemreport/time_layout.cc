/*
 * Reads a timestamp by walking its layout and the text side by side. ParseInLocal asks NextChunk
 * for the next element, lets Skip match the literal text before it, then takes the element's
 * characters off the front of the value, until the layout runs out. Most single fields are checked
 * as they are read, while the day's range, the 12-hour clock and the final offset wait until the
 * loop ends, since they depend on fields that may come in any order. The helpers keep no state;
 * the one outside input is the process's local zone, read through localtime_r when the text names
 * none.
 */
#include "pkg/problemreport/time_layout.h"

#include <time.h>

#include <array>
#include <string>

#include "pkg/base/text.h"

namespace korvel::problemreport {
namespace {

enum class Elem {
  kNone,
  kLongMonth,          // January
  kMonth,              // Jan
  kNumMonth,           // 1
  kZeroMonth,          // 01
  kLongWeekDay,        // Monday
  kWeekDay,            // Mon
  kDay,                // 2
  kUnderDay,           // _2
  kZeroDay,            // 02
  kHour,               // 15
  kHour12,             // 3
  kZeroHour12,         // 03
  kMinute,             // 4
  kZeroMinute,         // 04
  kSecond,             // 5
  kZeroSecond,         // 05
  kLongYear,           // 2006
  kYear,               // 06
  kPM,                 // PM
  kpm,                 // pm
  kISOTZ,              // Z0700
  kISOSecondsTZ,       // Z070000
  kISOShortTZ,         // Z07
  kISOColonTZ,         // Z07:00
  kISOColonSecondsTZ,  // Z07:00:00
  kNumTZ,              // -0700
  kNumSecondsTZ,       // -070000
  kNumShortTZ,         // -07
  kNumColonTZ,         // -07:00
  kNumColonSecondsTZ,  // -07:00:00
  kFracSecond0,        // .000: exactly the digits given
  kFracSecond9,        // .999: optional, any number of digits
};

// The three views cut up the layout without a gap: for "Jan _2" the first chunk has an empty
// prefix, text "Jan" and suffix " _2". They point into the layout's characters, which must outlive
// the chunk.
struct Chunk {
  std::string_view prefix;  // literal text before the element
  Elem elem = Elem::kNone;
  std::string_view text;    // the element as written in the layout
  std::string_view suffix;  // the rest of the layout
};

// False past the end, so callers can probe s[i] without checking the length first.
bool IsDigit(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }
bool StartsWithLower(std::string_view s) { return !s.empty() && s[0] >= 'a' && s[0] <= 'z'; }

// Finds the first layout element in layout.
Chunk NextChunk(std::string_view layout) {
  auto at = [&](size_t i, Elem e, size_t len) {
    return Chunk{layout.substr(0, i), e, layout.substr(i, len), layout.substr(i + len)};
  };
  auto has = [&](size_t i, std::string_view w) { return layout.substr(i, w.size()) == w; };
  for (size_t i = 0; i < layout.size(); ++i) {
    // Longer spellings are tried before their own prefixes, "2006" before "2" and "-0700" before
    // "-07"; otherwise the shorter one would win.
    switch (layout[i]) {
      case 'J':
        if (has(i, "January")) return at(i, Elem::kLongMonth, 7);
        if (has(i, "Jan") && !StartsWithLower(layout.substr(i + 3))) {
          return at(i, Elem::kMonth, 3);
        }
        break;
      case 'M':
        if (has(i, "Monday")) return at(i, Elem::kLongWeekDay, 6);
        // "Month" is literal text: the lower-case letter after "Mon" shows a longer word.
        if (has(i, "Mon") && !StartsWithLower(layout.substr(i + 3))) {
          return at(i, Elem::kWeekDay, 3);
        }
        break;
      case '0':
        if (i + 1 < layout.size() && layout[i + 1] >= '1' && layout[i + 1] <= '6') {
          static constexpr Elem k0x[] = {Elem::kZeroMonth,  Elem::kZeroDay,    Elem::kZeroHour12,
                                         Elem::kZeroMinute, Elem::kZeroSecond, Elem::kYear};
          return at(i, k0x[layout[i + 1] - '1'], 2);
        }
        break;
      case '1':
        if (has(i, "15")) return at(i, Elem::kHour, 2);
        return at(i, Elem::kNumMonth, 1);
      case '2':
        if (has(i, "2006")) return at(i, Elem::kLongYear, 4);
        return at(i, Elem::kDay, 1);
      case '_':
        if (has(i, "_2006")) return at(i + 1, Elem::kLongYear, 4);  // a literal "_", then a year
        if (has(i, "_2")) return at(i, Elem::kUnderDay, 2);
        break;
      case '3':
        return at(i, Elem::kHour12, 1);
      case '4':
        return at(i, Elem::kMinute, 1);
      case '5':
        return at(i, Elem::kSecond, 1);
      case 'P':
        if (has(i, "PM")) return at(i, Elem::kPM, 2);
        break;
      case 'p':
        if (has(i, "pm")) return at(i, Elem::kpm, 2);
        break;
      case '-':
        if (has(i, "-070000")) return at(i, Elem::kNumSecondsTZ, 7);
        if (has(i, "-07:00:00")) return at(i, Elem::kNumColonSecondsTZ, 9);
        if (has(i, "-0700")) return at(i, Elem::kNumTZ, 5);
        if (has(i, "-07:00")) return at(i, Elem::kNumColonTZ, 6);
        if (has(i, "-07")) return at(i, Elem::kNumShortTZ, 3);
        break;
      case 'Z':
        if (has(i, "Z070000")) return at(i, Elem::kISOSecondsTZ, 7);
        if (has(i, "Z07:00:00")) return at(i, Elem::kISOColonSecondsTZ, 9);
        if (has(i, "Z0700")) return at(i, Elem::kISOTZ, 5);
        if (has(i, "Z07:00")) return at(i, Elem::kISOColonTZ, 6);
        if (has(i, "Z07")) return at(i, Elem::kISOShortTZ, 3);
        break;
      case '.':
      case ',':
        if (i + 1 < layout.size() && (layout[i + 1] == '0' || layout[i + 1] == '9')) {
          char ch = layout[i + 1];
          size_t j = i + 1;
          while (j < layout.size() && layout[j] == ch) ++j;
          // Only a fraction when the run of digits ends here.
          if (!IsDigit(layout, j)) {
            // The length counts the separator: for ".999999Z07:00" the run ends at j = i + 7 and
            // the text is ".999999".
            return at(i, ch == '0' ? Elem::kFracSecond0 : Elem::kFracSecond9, j - i);
          }
        }
        break;
      default:
        break;
    }
  }
  return Chunk{layout, Elem::kNone, {}, {}};
}

std::string_view CutSpace(std::string_view s) {
  while (!s.empty() && s[0] == ' ') s.remove_prefix(1);
  return s;
}

// Matches literal layout text; a run of spaces in the layout takes one or more spaces.
bool Skip(std::string_view& value, std::string_view prefix) {
  while (!prefix.empty()) {
    if (prefix[0] == ' ') {
      // A value that has run out passes, so a space at the end of the layout needs no text to
      // match. Otherwise both runs are dropped whole, whatever their lengths.
      if (!value.empty() && value[0] != ' ') return false;
      prefix = CutSpace(prefix);
      value = CutSpace(value);
      continue;
    }
    if (value.empty() || value[0] != prefix[0]) return false;
    prefix.remove_prefix(1);
    value.remove_prefix(1);
  }
  return true;
}

// One or two digits (exactly two when fixed).
bool GetNum(std::string_view& s, bool fixed, int& out) {
  // Takes two digits when two are there: "123" gives 12 and leaves "3". On failure neither s nor
  // out is touched.
  if (!IsDigit(s, 0)) return false;
  if (!IsDigit(s, 1)) {
    if (fixed) return false;
    out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

// Meant for short fields: the callers pass two or four characters, which an int holds. A sign is
// refused, and out may hold a partial number when it fails.
bool Atoi(std::string_view s, int& out) {
  if (s.empty()) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

// Matches without regard to case and takes the name off value; idx counts from 0. It tests just
// the front of the text, so the short month table turns "March" into index 2 and leaves "ch" for
// the next step. On a miss value and idx stay as they were.
template <size_t N>
bool Lookup(const std::array<std::string_view, N>& names, std::string_view& value, int& idx) {
  for (size_t i = 0; i < N; ++i) {
    auto n = names[i];
    if (value.size() >= n.size() && base::ToLower(value.substr(0, n.size())) == base::ToLower(n)) {
      idx = static_cast<int>(i);
      value.remove_prefix(n.size());
      return true;
    }
  }
  return false;
}

constexpr std::array<std::string_view, 12> kShortMonths = {
    "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 12> kLongMonths = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};
constexpr std::array<std::string_view, 7> kShortDays = {"Sun", "Mon", "Tue", "Wed",
                                                        "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};

// value[0] is the separator; value[1..n) the digits. More than nine digits are truncated.
bool ParseNanoseconds(std::string_view value, size_t n, int64_t& ns) {
  if (n < 2 || (value[0] != '.' && value[0] != ',')) return false;
  std::string_view digits = value.substr(1, n - 1);
  if (digits.size() > 9) digits = digits.substr(0, 9);
  ns = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    ns = ns * 10 + (c - '0');
  }
  // Scales to nanoseconds: ".5" gives 5, then eight multiplications make it 500000000.
  for (size_t i = digits.size(); i < 9; ++i) ns *= 10;
  return true;
}

// month must be 1 to 12, as it indexes the table. Year 0 counts as a leap year (0 % 400 == 0),
// which lets a yearless "Feb 29" through.
int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

int32_t LocalOffsetAt(int64_t unix_sec) {
  time_t s = static_cast<time_t>(unix_sec);
  struct tm lt {};
  if (localtime_r(&s, &lt) == nullptr) return 0;
  return static_cast<int32_t>(lt.tm_gmtoff);
}

// The offset of the local zone for a civil time given as seconds "as if UTC": the offset in
// force at the instant that civil time names.
int32_t LocalOffsetForCivil(int64_t civil_as_utc) {
  int32_t off = LocalOffsetAt(civil_as_utc);
  if (off != 0) {
    // The first lookup treated the civil time as an instant, which can fall on the wrong side of a
    // clock change. In a zone that goes from +01:00 to +02:00 at 01:00 UTC, 01:30 local that day
    // first looks like +02:00; two hours earlier is 23:30 UTC, where +01:00 holds, and that is the
    // result. With an offset of 0 the civil time already is the instant.
    int32_t at_utc = LocalOffsetAt(civil_as_utc - off);
    if (at_utc != off) off = at_utc;
  }
  return off;
}

base::Error CannotParse(std::string_view layout, std::string_view value,
                        std::string_view value_elem, std::string_view layout_elem) {
  return base::Errorf("parsing time {} as {}: cannot parse {} as {}", base::Quote(value),
                      base::Quote(layout), base::Quote(value_elem), base::Quote(layout_elem));
}

base::Error BadValue(std::string_view value, std::string_view message) {
  return base::Errorf("parsing time {}{}", base::Quote(value), message);
}

}  // namespace

base::Result<base::Time> ParseInLocal(std::string_view layout, std::string_view value) {
  const std::string_view full_layout = layout, full_value = value;
  int64_t year = 0;
  // -1 means the text gave no month or day, so that a written 0 is still told apart and refused.
  int month = -1, day = -1, hour = 0, min = 0, sec = 0;
  int64_t nsec = 0;
  bool pm = false, am = false, utc = false, have_offset = false;
  int32_t offset = 0;

  // Ends because an element is at least one character long, so the layout gets shorter with each
  // one found.
  for (;;) {
    Chunk c = NextChunk(layout);
    // Skip has already taken off the part that matched, so the message shows the text from the
    // first mismatch, but the literal in full.
    if (!Skip(value, c.prefix)) {
      return base::Unexpected(CannotParse(full_layout, full_value, value, c.prefix));
    }
    if (c.elem == Elem::kNone) {
      if (!value.empty()) {
        return base::Unexpected(BadValue(full_value, ": extra text: " + base::Quote(value)));
      }
      break;
    }
    layout = c.suffix;
    // The cases below may consume text before they fail; the error quotes the value as it stood
    // before the element.
    const std::string_view hold = value;
    bool ok = true;
    // Set when a number was read but lies outside its field's range, which gives a different
    // message from text that cannot be read.
    const char* range = nullptr;
    switch (c.elem) {
      case Elem::kYear: {
        int y;
        ok = value.size() >= 2 && Atoi(value.substr(0, 2), y);
        if (ok) {
          value.remove_prefix(2);
          // Two-digit years split at 69: "69" is 1969, "68" is 2068.
          year = y >= 69 ? 1900 + y : 2000 + y;
        }
        break;
      }
      case Elem::kLongYear: {
        int y;
        ok = value.size() >= 4 && Atoi(value.substr(0, 4), y);
        if (ok) {
          value.remove_prefix(4);
          year = y;
        }
        break;
      }
      case Elem::kMonth:
        ok = Lookup(kShortMonths, value, month);
        ++month;
        break;
      case Elem::kLongMonth:
        ok = Lookup(kLongMonths, value, month);
        ++month;
        break;
      case Elem::kNumMonth:
      case Elem::kZeroMonth:
        ok = GetNum(value, c.elem == Elem::kZeroMonth, month);
        if (ok && (month <= 0 || month > 12)) range = "month";
        break;
      case Elem::kWeekDay: {
        // The name must be a real weekday, but it is not compared with the date.
        int ignored;
        ok = Lookup(kShortDays, value, ignored);
        break;
      }
      case Elem::kLongWeekDay: {
        int ignored;
        ok = Lookup(kLongDays, value, ignored);
        break;
      }
      case Elem::kDay:
      case Elem::kUnderDay:
      case Elem::kZeroDay:
        // Needed when no space precedes the element in the layout, as in "Jan_2"; with "Jan _2"
        // Skip has already taken the whole run of spaces.
        if (c.elem == Elem::kUnderDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
        // Any one or two digits; the day is checked against the month at the end.
        ok = GetNum(value, c.elem == Elem::kZeroDay, day);
        break;
      case Elem::kHour:
        ok = GetNum(value, false, hour);
        if (ok && hour >= 24) range = "hour";
        break;
      case Elem::kHour12:
      case Elem::kZeroHour12:
        ok = GetNum(value, c.elem == Elem::kZeroHour12, hour);
        if (ok && hour > 12) range = "hour";
        break;
      case Elem::kMinute:
      case Elem::kZeroMinute:
        ok = GetNum(value, c.elem == Elem::kZeroMinute, min);
        if (ok && min >= 60) range = "minute";
        break;
      case Elem::kSecond:
      case Elem::kZeroSecond: {
        ok = GetNum(value, c.elem == Elem::kZeroSecond, sec);
        if (!ok) break;
        if (sec >= 60) {
          range = "second";
          break;
        }
        // A fraction in the text that the layout does not name: take any number of digits.
        if (value.size() >= 2 && (value[0] == '.' || value[0] == ',') && IsDigit(value, 1)) {
          // When the layout's next element is a fraction, that element reads it; taking it here
          // would leave it nothing.
          Elem next = NextChunk(layout).elem;
          if (next == Elem::kFracSecond0 || next == Elem::kFracSecond9) break;
          size_t n = 2;
          while (IsDigit(value, n)) ++n;
          ok = ParseNanoseconds(value, n, nsec);
          value.remove_prefix(n);
        }
        break;
      }
      case Elem::kPM:
      case Elem::kpm: {
        ok = value.size() >= 2;
        if (!ok) break;
        std::string_view p = value.substr(0, 2);
        value.remove_prefix(2);
        bool upper = c.elem == Elem::kPM;
        // Case has to agree with the layout: "PM" takes "PM" or "AM", "pm" takes "pm" or "am".
        if (p == (upper ? "PM" : "pm")) {
          pm = true;
        } else if (p == (upper ? "AM" : "am")) {
          am = true;
        } else {
          ok = false;
        }
        break;
      }
      case Elem::kISOTZ:
      case Elem::kISOSecondsTZ:
      case Elem::kISOShortTZ:
      case Elem::kISOColonTZ:
      case Elem::kISOColonSecondsTZ:
      case Elem::kNumTZ:
      case Elem::kNumSecondsTZ:
      case Elem::kNumShortTZ:
      case Elem::kNumColonTZ:
      case Elem::kNumColonSecondsTZ: {
        bool iso = c.elem == Elem::kISOTZ || c.elem == Elem::kISOShortTZ ||
                   c.elem == Elem::kISOColonTZ || c.elem == Elem::kISOSecondsTZ ||
                   c.elem == Elem::kISOColonSecondsTZ;
        if (iso && !value.empty() && value[0] == 'Z') {
          value.remove_prefix(1);
          utc = true;
          break;
        }
        // Where the fields of the offset stand ("+hh", then minutes and seconds, with or
        // without colons); 0: the field is absent.
        struct {
          size_t len, min_at, sec_at;
        } form;
        switch (c.elem) {
          case Elem::kISOColonTZ:
          case Elem::kNumColonTZ:
            form = {6, 4, 0};
            break;
          case Elem::kISOShortTZ:
          case Elem::kNumShortTZ:
            form = {3, 0, 0};
            break;
          case Elem::kISOColonSecondsTZ:
          case Elem::kNumColonSecondsTZ:
            form = {9, 4, 7};
            break;
          case Elem::kISOSecondsTZ:
          case Elem::kNumSecondsTZ:
            form = {7, 3, 5};
            break;
          default:
            form = {5, 3, 0};
            break;
        }
        // min_at 4 and sec_at 7 occur just in the forms with colons, so they also tell where a
        // colon must stand. The length test comes first and keeps the indexing inside value.
        ok = value.size() >= form.len && (value[0] == '+' || value[0] == '-') &&
             (form.min_at != 4 || value[3] == ':') && (form.sec_at != 7 || value[6] == ':');
        if (!ok) break;
        auto field = [&](size_t at, int& out) {
          if (at == 0) {
            out = 0;
            return true;
          }
          std::string_view f = value.substr(at, 2);
          return GetNum(f, true, out);
        };
        int hh, mm, ss;
        ok = field(1, hh) && field(form.min_at, mm) && field(form.sec_at, ss);
        if (!ok) break;
        // "+05:30" gives (5 * 60 + 30) * 60 = 19800. The sign is applied to the sum, so that it
        // covers the minutes and seconds too.
        offset = (hh * 60 + mm) * 60 + ss;
        if (value[0] == '-') offset = -offset;
        have_offset = true;
        value.remove_prefix(form.len);
        break;
      }
      case Elem::kFracSecond0: {
        size_t n = c.text.size();  // separator and digits
        // With ".000" n is 4: ".12" fails, and of ".1234" the "4" stays behind for the next round.
        ok = value.size() >= n && ParseNanoseconds(value, n, nsec);
        if (ok) value.remove_prefix(n);
        break;
      }
      case Elem::kFracSecond9: {
        if (value.size() < 2 || (value[0] != '.' && value[0] != ',') || !IsDigit(value, 1)) {
          break;  // the fraction is left out
        }
        size_t n = 2;
        while (IsDigit(value, n)) ++n;
        ok = ParseNanoseconds(value, n, nsec);
        value.remove_prefix(n);
        break;
      }
      case Elem::kNone:
        break;
    }
    if (range != nullptr) {
      return base::Unexpected(BadValue(full_value, std::string(": ") + range + " out of range"));
    }
    if (!ok) return base::Unexpected(CannotParse(full_layout, full_value, hold, c.text));
  }

  // 12 PM stays 12 and 12 AM becomes 0; 9 PM becomes 21.
  if (pm && hour < 12) {
    hour += 12;
  } else if (am && hour == 12) {
    hour = 0;
  }
  if (month < 0) month = 1;
  if (day < 0) day = 1;
  // Checked here since the month and year may follow the day in the layout, as in "02 Jan 06". A
  // written day 0 fails too.
  if (day < 1 || day > DaysIn(month, year)) {
    return base::Unexpected(BadValue(full_value, ": day out of range"));
  }
  if (utc) return base::Time::Date(year, month, day, hour, min, sec, nsec, 0);
  if (have_offset) return base::Time::Date(year, month, day, hour, min, sec, nsec, offset);
  // Seconds of the civil time as if it were UTC, which is the form LocalOffsetForCivil takes; the
  // nanoseconds cannot change the offset and are left out.
  int64_t civil = base::Time::Date(year, month, day, hour, min, sec, 0).UnixSeconds();
  return base::Time::Date(year, month, day, hour, min, sec, nsec, LocalOffsetForCivil(civil));
}

}  // namespace korvel::problemreport
