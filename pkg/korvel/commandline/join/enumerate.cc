/*
 * Runs the "enumerate" scripts through the runner, gathers what they print and turns it into a map
 * of resources by name. The output handler fills a shared buffer through collect, under its mutex;
 * once RunAll has succeeded, EnumerateResources copies the text out and parses it without the
 * lock. A runner error is reported before a read error, and a read error before a bad priority.
 */
#include "pkg/korvel/commandline/join/enumerate.h"

#include <charconv>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/base/stream.h"
#include "pkg/base/text.h"

namespace korvel::join {
namespace {

// What the output handler collected. Shared with the handler, which runs in a task of the
// runner and, after a cancellation, may still run when EnumerateResources has returned.
struct output {
  std::mutex mu;  // guards both
  std::string buf;
  base::Error readErr;
};

void collect(const std::shared_ptr<output>& out, base::Reader& r) {
  {
    // Every run starts afresh: only the run that decides the result is parsed.
    std::lock_guard l(out->mu);
    out->buf.clear();
    out->readErr = nullptr;
  }
  char chunk[4096];
  for (;;) {
    auto n = r.Read(chunk);
    std::lock_guard l(out->mu);
    if (!n) {
      if (n.error() != base::EndOfStream) out->readErr = n.error();
      return;
    }
    out->buf.append(chunk, *n);
  }
}

base::Result<int64_t> parsePriority(std::string_view s) {
  if (s.empty()) return 0;
  std::string_view digits = s;
  // std::from_chars takes a minus sign but no plus, so a plus is cut off here. Emptying the digits
  // after "+-" makes "+-5" a syntax error instead of -5.
  if (digits.front() == '+') {
    digits.remove_prefix(1);
    if (!digits.empty() && digits.front() == '-') digits = {};
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, 10);
  // A number must fill the whole line: "12x" stops at the x and is refused.
  if (digits.empty() || ec == std::errc::invalid_argument || end != digits.data() + digits.size()) {
    return base::Unexpected(base::Errorf("parsing {}: invalid syntax", base::Quote(s)));
  }
  if (ec == std::errc::result_out_of_range) {
    return base::Unexpected(base::Errorf("parsing {}: value out of range", base::Quote(s)));
  }
  return v;
}

}  // namespace

base::Result<globalstate::ResourceMap> EnumerateResources(const base::Context& ctx,
                                                          scripting::Interface& runner) {
  auto out = std::make_shared<output>();
  auto err =
      runner.RunAll(ctx, "enumerate",
                    {scripting::WithEnvironment({"OUTPUT_FD=1"}),
                     scripting::WithOutputHandler([out](base::Reader& r) { collect(out, r); })});
  if (err) return base::Unexpected(err);
  std::string text;
  {
    std::lock_guard l(out->mu);
    if (out->readErr) return base::Unexpected(out->readErr);
    text = out->buf;
  }
  const std::vector<std::string> lines = base::Split(text, "\n");
  globalstate::ResourceMap resources;
  // Text ending in a line feed splits into one extra empty string: one full group gives 4 strings,
  // 3 < 4, and is used. Without that line feed there are 3, and the group is dropped.
  for (size_t b = 0; 3 * b + 3 < lines.size(); ++b) {
    auto prio = parsePriority(lines[3 * b]);
    if (!prio) return base::Unexpected(prio.error());
    resources[lines[3 * b + 1]] =
        globalstate::Resource{.Priority = *prio, .Path = lines[3 * b + 2]};
  }
  return resources;
}

}  // namespace korvel::join
