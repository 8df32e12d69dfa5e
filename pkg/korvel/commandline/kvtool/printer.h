// The output of kvtool: items and watch events as text lines or as one JSON object per line.
// The JSON form is read by support tools (problem reports dump the store with
// `kvtool get --decode --json --prefix /ha/`), so each line is valid JSON whatever the bytes:
// strings are escaped with "<", ">" and "&" as unicode escapes and invalid UTF-8 as U+FFFD.
// A value that cannot be rendered fails the call and nothing is written for it.
// Thread-safe: the watch tasks of several keys share one printer; each line (or JSON object
// with its line feed) goes to the output as one unit under the output's lock.
#pragma once

#include <memory>
#include <mutex>
#include <ostream>
#include <string_view>

#include "pkg/base/clock.h"
#include "pkg/base/error.h"
#include "pkg/keyvalue/key_value.h"
#include "pkg/korvel/commandline/kvtool/flags.h"

namespace korvel::kvtool {

// The command's standard output, written one whole line at a time.
class Output {
 public:
  explicit Output(std::ostream& out) : out_(out) {}
  // Writes and flushes text; fails when the stream does.
  base::Error Write(std::string_view text);

 private:
  std::mutex mu_;  // guards out_
  std::ostream& out_;
};

class Printer {
 public:
  virtual ~Printer() = default;
  virtual base::Error Print(const keyvalue::KeyValue& kv) = 0;
  // The time of printing comes from the printer's clock, shown in the local zone.
  virtual base::Error PrintWatchEvent(const keyvalue::KeyWatchEvent& ev) = 0;
};

// The JSON printer with --json, else the text printer; both over out, which must outlive it.
std::unique_ptr<Printer> NewPrinter(const OutputFlags& f, Output& out, base::Clock& clock);

}  // namespace korvel::kvtool
