/*
 * Renders items and watch events as text or JSON lines and writes them to the shared output.
 * NewPrinter turns the flags into a decoder and picks one of two printers. Both take the same
 * path: decode the value, return the error if that fails, build the complete line in a local
 * string, then hand it to Output::Write in a single call. The single call matters, because the
 * lock is held per call and a line split over two calls could be cut by another task's line.
 */
#include "pkg/korvel/commandline/kvtool/printer.h"

#include <fmt/format.h>

#include <chrono>

#include "pkg/base/json_text.h"
#include "pkg/base/text.h"
#include "pkg/korvel/commandline/kvtool/decoder.h"
#include "pkg/korvel/commandline/logtool/stamp.h"

namespace korvel::kvtool {
namespace {

// A type outside the listed ones falls through the switch to the empty tag, so its event line
// shows "[]" and is still printed.
std::string_view tag(keyvalue::KeyWatchEventType t) {
  switch (t) {
    case keyvalue::KeyDeleted:
      return "DEL";
    case keyvalue::KeyPut:
      return "PUT";
    case keyvalue::KeyExpired:
      return "EXP";
    case keyvalue::WatchError:
      return "ERR";
  }
  return "";
}

// A deletion or an expiry carries the key but no value: there is nothing to decode, and
// trying would fail every such event of the system's own keys under --decode.
base::Result<std::string> renderEvent(const decoder& d, const keyvalue::KeyWatchEvent& ev) {
  // Dereferences KV unchecked, so callers must first rule out an event without one. A deletion
  // that does carry a value is decoded like a put.
  const keyvalue::KeyValue& kv = *ev.KV;
  if (ev.Type != keyvalue::KeyPut && kv.Value.empty()) return std::string();
  return d.Decode(kv.Key, kv.Value);
}

class textPrinter : public Printer {
 public:
  textPrinter(Output& out, decoder d, bool valuesOnly, base::Clock& clock)
      : out_(out), d_(d), valuesOnly_(valuesOnly), clock_(clock) {}

  base::Error Print(const keyvalue::KeyValue& kv) override {
    auto value = d_.Decode(kv.Key, kv.Value);
    if (!value) return value.error();
    return out_.Write(line(kv, *value) + "\n");
  }

  base::Error PrintWatchEvent(const keyvalue::KeyWatchEvent& ev) override {
    std::string text =
        fmt::format("{} [{}] ", logtool::FormatStamp(clock_.Now().Local(), 3), tag(ev.Type));
    // Tested before anything touches ev.KV, which may be empty here; the line then ends with the
    // error's text.
    if (ev.Type == keyvalue::WatchError || !ev.KV) {
      text += ev.Error.Text();
    } else {
      auto value = renderEvent(d_, ev);
      if (!value) return value.error();
      text += line(*ev.KV, *value);
    }
    return out_.Write(text + "\n");
  }

 private:
  std::string line(const keyvalue::KeyValue& kv, const std::string& value) const {
    // The value goes out unquoted, so one that holds line feeds spans several output lines. Watch
    // events still get their stamp and tag in front.
    if (valuesOnly_) return value;
    return fmt::format("key={} value={} generation={} ttl={}", base::Quote(kv.Key),
                       base::Quote(value), kv.Generation,
                       base::Quote(base::FormatDuration(kv.TTL)));
  }

  Output& out_;
  const decoder d_;
  const bool valuesOnly_;
  base::Clock& clock_;
};

class jsonPrinter : public Printer {
 public:
  jsonPrinter(Output& out, decoder d, base::Clock& clock) : out_(out), d_(d), clock_(clock) {}

  base::Error Print(const keyvalue::KeyValue& kv) override {
    auto value = d_.Decode(kv.Key, kv.Value);
    if (!value) return value.error();
    std::string o = "{";
    members(o, kv, *value);
    o += "}\n";
    return out_.Write(o);
  }

  base::Error PrintWatchEvent(const keyvalue::KeyWatchEvent& ev) override {
    // Returns success with no output: the error reaches the user through the result of the watch
    // instead, and the JSON stream holds only items.
    if (ev.Type == keyvalue::WatchError || !ev.KV) return nullptr;
    auto value = renderEvent(d_, ev);
    if (!value) return value.error();
    std::string o = "{\"timestamp\":";
    base::AppendJSONString(o, clock_.Now().Local().RFC3339Nano());
    o += ",\"type\":";
    base::AppendJSONString(o, keyvalue::Text(ev.Type));
    o += ',';
    members(o, *ev.KV, *value);
    o += "}\n";
    return out_.Write(o);
  }

 private:
  // "key", "value", "generation", "ttl" (whole seconds, fractions dropped).
  static void members(std::string& o, const keyvalue::KeyValue& kv, const std::string& value) {
    o += "\"key\":";
    base::AppendJSONString(o, kv.Key);
    o += ",\"value\":";
    base::AppendJSONString(o, value);
    o += fmt::format(",\"generation\":{},\"ttl\":{}", kv.Generation,
                     std::chrono::duration_cast<std::chrono::seconds>(kv.TTL).count());
  }

  Output& out_;
  const decoder d_;
  base::Clock& clock_;
};

}  // namespace

base::Error Output::Write(std::string_view text) {
  std::lock_guard l(mu_);
  out_.write(text.data(), static_cast<std::streamsize>(text.size()));
  out_.flush();
  // The stream keeps its failed state, so after one failure later calls fail too.
  if (!out_) return base::New("cannot write the output");
  return nullptr;
}

std::unique_ptr<Printer> NewPrinter(const OutputFlags& f, Output& out, base::Clock& clock) {
  // ValuesOnly reaches only the text printer; with JSON set it has no effect.
  const decoder d{.deep = f.Decode, .hex = f.Hex};
  if (f.JSON) return std::make_unique<jsonPrinter>(out, d, clock);
  return std::make_unique<textPrinter>(out, d, f.ValuesOnly, clock);
}

}  // namespace korvel::kvtool
