/*
 * Turns one JSON log line into a readable line: stamp, level tag, component, message, then the
 * remaining members as name=value. Process scans the line, sets the known members aside, and
 * builds the output once level and time have been decoded. A line it cannot interpret is returned
 * unchanged, so nothing is lost from view; only a hidden debug record yields no value.
 */
#include "pkg/korvel/commandline/logtool/transformer.h"

#include <fmt/format.h>

#include <array>
#include <utility>
#include <vector>

#include "pkg/base/text.h"
#include "pkg/base/time.h"
#include "pkg/korvel/commandline/logtool/json_object.h"
#include "pkg/korvel/commandline/logtool/stamp.h"
#include "pkg/logging/logger.h"

namespace korvel::logtool {
namespace {

struct LevelTag {
  std::string_view level, tag, color;
};
// An empty color leaves the line plain. A level not listed here is shown under its own name.
constexpr std::array<LevelTag, 6> kLevelTags = {{
    {"info", "INF", ""},
    {"warning", "WRN", "\x1b[33m"},
    {"error", "ERR", "\x1b[31m"},
    {"fatal", "FTL", "\x1b[31m"},
    {"panic", "PNC", "\x1b[31m"},
    {"debug", "DBG", "\x1b[90m"},
}};

// The member's text: null gives the empty text, a value that is not a string too, and
// then `ok` turns false.
std::string GetJSONString(std::string_view key, std::string_view raw, long line, bool& ok) {
  ok = true;
  if (raw == "null") return "";
  auto s = DecodeString(raw);
  if (!s) {
    ok = false;
    logging::Entry().Debugf("failed to unmarshal key {} value {} into string at line {}: {}",
                            base::Quote(key), base::Quote(raw), line, s.error());
    return "";
  }
  return std::move(*s);
}

// RFC 3339 as the kit parses it, without more than nine fraction digits (they would be
// dropped silently).
base::Result<base::Time> ParseTime(std::string_view text) {
  // The date and time to the second take 19 characters, as in "2026-03-07T09:05:02", so a
  // fraction's point is at index 19.
  if (text.size() > 19 && text[19] == '.') {
    size_t n = 0;
    while (20 + n < text.size() && text[20 + n] >= '0' && text[20 + n] <= '9') ++n;
    if (n > 9) {
      return base::Unexpected(base::Errorf(
          "parsing time {} as RFC 3339: more than nine fraction digits", base::Quote(text)));
    }
  }
  return base::Time::ParseRFC3339(text);
}

}  // namespace

std::string EscapeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t n = base::DecodeRune(s, i, r);
    bool control = n == 0 || (r < 0x20 && r != '\t') || (r >= 0x7f && r < 0xa0);
    // A byte that does not decode is escaped on its own; without a step of one the loop would
    // never advance.
    if (n == 0) n = 1;
    if (control) {
      std::string q = base::Quote(s.substr(i, n));
      // Keeps the escape Quote produced and strips the quotation mark at each end.
      out.append(q, 1, q.size() - 2);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::string ColorizeLevel(std::string_view tag, std::string line) {
  for (const auto& t : kLevelTags) {
    if (t.tag == tag && !t.color.empty()) {
      return fmt::format("{}{}\x1b[0m", t.color, line);
    }
  }
  return line;
}

std::optional<std::string> Transformer::Process(std::string_view line) {
  // Counted before any return, so that line numbers in the debug messages include hidden and
  // invalid lines.
  ++line_;
  auto members = ScanObject(line);
  if (!members) {
    logging::Entry().Debugf("log contains invalid JSON at line {}: {}", line_, members.error());
    return std::string(line);
  }
  // Level and time are only remembered here and decoded after the loop, so if a name is repeated
  // the last one counts.
  const std::string_view* time_raw = nullptr;
  const std::string_view* level_raw = nullptr;
  std::string msg, component;
  // Points into members, which must stay unchanged until the output is built.
  std::vector<const Member*> shown;
  for (const auto& m : *members) {
    bool ok;
    if (m.name == "msg") {
      msg = GetJSONString(m.name, m.raw, line_, ok);
    } else if (m.name == "time") {
      time_raw = &m.raw;
    } else if (m.name == "level") {
      level_raw = &m.raw;
    } else if (m.name == "component") {
      component = GetJSONString(m.name, m.raw, line_, ok);
    } else if (all_ || (m.name != "parent" && m.name != "parent_id" && m.name != "instance_id")) {
      shown.push_back(&m);
    }
  }

  std::string tag;
  if (level_raw) {
    bool ok;
    std::string level = GetJSONString("level", *level_raw, line_, ok);
    if (!ok) return std::string(line);
    // Tested before the time is parsed, so a hidden debug record with a bad timestamp is still
    // dropped rather than returned raw.
    if (level == "debug" && !debug_) return std::nullopt;
    tag = EscapeControls(level);
    for (const auto& t : kLevelTags) {
      if (t.level == level) tag = t.tag;
    }
  }

  base::Time time;
  if (time_raw) {
    bool ok;
    std::string text = GetJSONString("time", *time_raw, line_, ok);
    if (!ok) return std::string(line);
    auto t = ParseTime(text);
    // A null time ends here too: it decodes to empty text, which does not parse.
    if (!t) {
      logging::Entry().Debugf("invalid timestamp in JSON log record at line {}: {}", line_,
                              t.error());
      return std::string(line);
    }
    time = utc_ ? t->UTC() : *t;
  }

  // For example, time "2026-03-07T09:05:02.123456Z", level "info", msg "up" and a member n of 1
  // give "Mar  7 09:05:02.123456 INF up n=1".
  std::string out = FormatStamp(time, 6);
  out += ' ';
  out += tag;
  if (!component.empty()) out += " [" + EscapeControls(component) + "]";
  if (!msg.empty()) out += " " + EscapeControls(msg);
  for (const Member* m : shown) {
    out += ' ';
    out += EscapeControls(m->name);
    out += '=';
    // Values appear as written in the record, strings with their quotes; null leaves nothing after
    // the equals sign.
    if (m->raw != "null") out += m->raw;
  }
  if (color_) return ColorizeLevel(tag, std::move(out));
  return out;
}

}  // namespace korvel::logtool
