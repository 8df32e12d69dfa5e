/*
 * Turns NAME=VALUE settings into typed configuration fields and prints those fields as text, JSON
 * or XML. Apply matches names without regard to ASCII case and checks numbers and the yes/no flag
 * before it stores them. The three displays walk a table of parameters and fetch values through
 * Get, so the kind of value Get returns must fit the accessor each display calls. A new parameter
 * therefore needs a branch in Apply, a case in Get and a row in both tables.
 */
#include "pkg/korvel/globalconf/config.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>

#include "pkg/base/json_text.h"
#include "pkg/base/text.h"
#include "pkg/base/xml_text.h"

#ifndef KORVEL_PROBLEM_REPORT_SERVER_URL
#error "KORVEL_PROBLEM_REPORT_SERVER_URL must be set by the build"
#endif

namespace korvel::globalconf {
namespace {

// Decimal digits only (no sign, blank, prefix or separator) fitting in `max`.
bool ParseDecimal(std::string_view s, uint64_t max, uint64_t& out) {
  if (s.empty()) return false;
  for (char c : s) {
    // Refuses "-1", "+1", " 1" and "0x1" at their first non-digit. Leading zeros are digits, so
    // "007" passes and gives 7, not an octal reading.
    if (c < '0' || c > '9') return false;
  }
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A number too large even for 64 bits sets ec, so v is compared with max only when it holds the
  // true value. out stays untouched on failure.
  if (ec != std::errc() || end != s.data() + s.size() || v > max) return false;
  out = v;
  return true;
}

std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The key is quoted as the administrator wrote it, not in upper case, and quoting escapes the
// text: a value of 1" is shown as "1\"".
base::Error InvalidValue(std::string_view key, std::string_view value) {
  return base::Errorf("invalid value {} for {} parameter", base::Quote(value), base::Quote(key));
}

// A number in [min, max] of the given width; 0 below a minimum of 1 has its own text.
base::Error ApplyUint(std::string_view key, std::string_view value, uint64_t min, uint64_t max,
                      uint64_t& field) {
  // v needs no initial value because it is read only after ParseDecimal has set it. With min 1 and
  // max 65535, "65536" fails here as invalid, "0" fails the check against min, and the field is
  // written only after both checks pass.
  uint64_t v;
  if (!ParseDecimal(value, max, v)) return InvalidValue(key, value);
  if (v < min) {
    return base::Errorf("value of parameter {} must be greater than zero", base::Quote(key));
  }
  field = v;
  return nullptr;
}

// The display order of the text form.
constexpr Param kTextOrder[] = {
    WATCHDOG_TIMEOUT,
    LOCKOUT_THRESHOLD,
    REBOOT_THRESHOLD,
    SOFT_LOCKOUT_PERIOD,
    RESOURCE_SYNC_PERIOD,
    PROBLEM_REPORT_SERVER_URL,
    COLLECT_PROBLEM_REPORT_ON_NODE_CRASH,
    PROBLEM_REPORT_LOCAL_STORE_SIZE_LIMIT,
    NODE_CRASH_PER_HOUR_THRESHOLD,
};

// The JSON and XML member names, in field order.
struct Field {
  std::string_view key;
  Param param;
};
// This order shapes the JSON and XML output and differs from kTextOrder: reboot_threshold is last
// here but third in the text form.
constexpr Field kFields[] = {
    {"lockout_threshold", LOCKOUT_THRESHOLD},
    {"soft_lockout_period", SOFT_LOCKOUT_PERIOD},
    {"watchdog_timeout", WATCHDOG_TIMEOUT},
    {"resource_sync_period", RESOURCE_SYNC_PERIOD},
    {"problem_report_server_url", PROBLEM_REPORT_SERVER_URL},
    {"collect_problem_report_on_node_crash", COLLECT_PROBLEM_REPORT_ON_NODE_CRASH},
    {"problem_report_local_store_size_limit", PROBLEM_REPORT_LOCAL_STORE_SIZE_LIMIT},
    {"node_crash_per_hour_threshold", NODE_CRASH_PER_HOUR_THRESHOLD},
    {"reboot_threshold", REBOOT_THRESHOLD},
};

}  // namespace

std::string_view DefaultProblemReportServerURL() { return KORVEL_PROBLEM_REPORT_SERVER_URL; }

// The map sorts keys by byte, upper case before lower case. WATCHDOG_TIMEOUT and watchdog_timeout
// are thus two entries for one parameter, and the lower-case one is applied last and wins.
base::Error Config::Apply(const std::map<std::string, std::string>& settings) {
  constexpr uint64_t k8 = std::numeric_limits<uint8_t>::max();
  constexpr uint64_t k16 = std::numeric_limits<uint16_t>::max();
  constexpr uint64_t k32 = std::numeric_limits<uint32_t>::max();
  for (const auto& [key, value] : settings) {
    // name serves only the comparisons; the error texts keep using key, so they repeat the
    // caller's spelling.
    std::string name = ToUpperASCII(key);
    base::Error err;
    if (name == String(LOCKOUT_THRESHOLD)) {
      err = ApplyUint(key, value, 0, k8, LockoutThreshold);
    } else if (name == String(REBOOT_THRESHOLD)) {
      err = ApplyUint(key, value, 0, k8, RebootThreshold);
    } else if (name == String(WATCHDOG_TIMEOUT)) {
      err = ApplyUint(key, value, 1, k16, WatchdogTimeout);
    } else if (name == String(SOFT_LOCKOUT_PERIOD)) {
      err = ApplyUint(key, value, 1, k16, SoftLockoutPeriod);
    } else if (name == String(RESOURCE_SYNC_PERIOD)) {
      err = ApplyUint(key, value, 0, k16, ResourceSyncPeriod);
    } else if (name == String(PROBLEM_REPORT_SERVER_URL)) {
      // Any text is taken, the empty one included; there is no URL check.
      ProblemReportServerURL = value;
    } else if (name == String(COLLECT_PROBLEM_REPORT_ON_NODE_CRASH)) {
      // Letter case does not matter, so "OFF" clears the flag, but "True" matches none of the four
      // words and is refused.
      std::string v = base::ToLower(value);
      if (v == "yes" || v == "on") {
        CollectProblemReportOnNodeCrash = true;
      } else if (v == "no" || v == "off") {
        CollectProblemReportOnNodeCrash = false;
      } else {
        err = base::Errorf("invalid value {} for {} parameter, must be either \"yes\" or \"no\"",
                           base::Quote(value), base::Quote(key));
      }
    } else if (name == String(PROBLEM_REPORT_LOCAL_STORE_SIZE_LIMIT)) {
      err = ApplyUint(key, value, 0, k32, ProblemReportLocalStoreSizeLimit);
    } else if (name == String(NODE_CRASH_PER_HOUR_THRESHOLD)) {
      constexpr uint64_t kMax = 5;
      uint64_t v;
      // Parsed against the 32-bit limit rather than kMax so that the two failures get different
      // texts: "6" is told that 5 is the greatest value, while "4294967296" is an invalid value.
      if (!ParseDecimal(value, k32, v)) {
        err = InvalidValue(key, value);
      } else if (v > kMax) {
        err = base::Errorf("the value for the {} parameter must not be greater than {}",
                           base::Quote(key), kMax);
      } else {
        NodeCrashPerHourThreshold = v;
      }
    } else {
      err = base::Errorf("unknown config parameter {}", base::Quote(key));
    }
    if (err) return err;
  }
  return nullptr;
}

globalconf::Value Config::Get(Param p) const {
  switch (p) {
    case LOCKOUT_THRESHOLD:
      return Value::OfUint(LockoutThreshold);
    case SOFT_LOCKOUT_PERIOD:
      return Value::OfUint(SoftLockoutPeriod);
    case WATCHDOG_TIMEOUT:
      return Value::OfUint(WatchdogTimeout);
    case RESOURCE_SYNC_PERIOD:
      return Value::OfUint(ResourceSyncPeriod);
    case PROBLEM_REPORT_SERVER_URL:
      return Value::OfText(ProblemReportServerURL);
    case COLLECT_PROBLEM_REPORT_ON_NODE_CRASH:
      return Value::OfBool(CollectProblemReportOnNodeCrash);
    case PROBLEM_REPORT_LOCAL_STORE_SIZE_LIMIT:
      return Value::OfUint(ProblemReportLocalStoreSizeLimit);
    case NODE_CRASH_PER_HOUR_THRESHOLD:
      return Value::OfUint(NodeCrashPerHourThreshold);
    case REBOOT_THRESHOLD:
      return Value::OfUint(RebootThreshold);
  }
  // Reached only by a number that names no parameter, such as static_cast<Param>(9); the result is
  // an empty Value.
  return {};
}

base::Result<std::string> Config::ToString() const {
  std::string out;
  for (Param p : kTextOrder) {
    // The separator goes before every line but the first, which is why the text has no final
    // newline.
    if (!out.empty()) out += '\n';
    Value v = Get(p);
    out += String(p);
    out += '=';
    if (p == COLLECT_PROBLEM_REPORT_ON_NODE_CRASH) {
      // Written as yes or no, the words Apply accepts; the "true" and "false" of the other two
      // displays would be refused there.
      out += v.Bool() ? "yes" : "no";
    } else if (p == PROBLEM_REPORT_SERVER_URL) {
      out += v.ToString();
    } else {
      out += fmt::format("{}", v.Uint());
    }
  }
  return out;
}

base::Result<std::string> Config::ToJSON() const {
  std::string out = "{";
  bool first = true;
  for (const auto& f : kFields) {
    out += first ? "\n\t" : ",\n\t";
    first = false;
    base::AppendJSONString(out, f.key);
    out += ": ";
    Value v = Get(f.param);
    if (f.param == COLLECT_PROBLEM_REPORT_ON_NODE_CRASH) {
      out += v.Bool() ? "true" : "false";
    } else if (f.param == PROBLEM_REPORT_SERVER_URL) {
      // The URL is free text and may hold quotes or control characters, so it must be escaped; the
      // numbers and the flag cannot need it.
      base::AppendJSONString(out, v.ToString());
    } else {
      out += fmt::format("{}", v.Uint());
    }
  }
  out += "\n}";
  return out;
}

base::Result<std::string> Config::ToXML() const {
  std::string out = "<Config>";
  for (const auto& f : kFields) {
    out += "\n\t<";
    out += f.key;
    out += '>';
    Value v = Get(f.param);
    if (f.param == COLLECT_PROBLEM_REPORT_ON_NODE_CRASH) {
      out += v.Bool() ? "true" : "false";
    } else if (f.param == PROBLEM_REPORT_SERVER_URL) {
      // Only the URL goes through the XML escaping. The element names are the fixed keys of
      // kFields and are written as they are.
      base::AppendXMLText(out, v.ToString());
    } else {
      out += fmt::format("{}", v.Uint());
    }
    out += "</";
    out += f.key;
    out += '>';
  }
  out += "\n</Config>";
  return out;
}

}  // namespace korvel::globalconf
