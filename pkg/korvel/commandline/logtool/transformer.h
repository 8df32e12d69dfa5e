// The transformer: turns one line of a JSON log into the line the viewer shows (time, level
// tag, component, message, then the other members as name=raw JSON), hides debug records
// unless asked, and colours by level. Lines it cannot turn into display lines come back
// unchanged. Texts it decodes show control characters escaped (tab kept), so that a record
// never hands a terminal an escape sequence. Keeps a line counter for its debug records:
// one transformer per view, used by one task.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pkg/korvel/commandline/logtool/flags.h"

namespace korvel::logtool {

class Transformer {
 public:
  Transformer(const ViewFlags& flags, bool color)
      : debug_(flags.debug), all_(flags.allFields), utc_(flags.utc), color_(color) {}

  // The display line for one line of the file (without its line end); nothing when the
  // record is hidden.
  std::optional<std::string> Process(std::string_view line);

 private:
  const bool debug_;
  const bool all_;
  const bool utc_;
  const bool color_;
  long line_ = 0;  // lines processed so far, across follow rounds
};

// The line wrapped in the colour of its level tag, or unchanged for a tag without one.
std::string ColorizeLevel(std::string_view tag, std::string line);

// s with control characters (tab excepted) escaped as a quoted text writes them, without
// the quotes: "\x1b", "\n", "\u0085".
std::string EscapeControls(std::string_view s);

}  // namespace korvel::logtool
