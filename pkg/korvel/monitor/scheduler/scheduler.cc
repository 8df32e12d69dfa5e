#include "pkg/korvel/monitor/scheduler/scheduler.h"

#include <array>
#include <memory>
#include <mutex>
#include <set>

#include "pkg/base/stream.h"
#include "pkg/base/text.h"
#include "pkg/logging/logger.h"

namespace korvel::scheduler {
namespace {

logging::Entry Logger() { return logging::Entry().WithField("component", "scheduler"); }

// Splits a stream into lines ending at a line feed (a carriage return before it dropped);
// the last line may lack its line feed. A line with its line feed must fit into
// kMaxOutputLine bytes.
class lineReader {
 public:
  explicit lineReader(base::Reader& r) : r_(r) {}

  // False at the end of the stream or on a failure (then err() is set).
  bool Next(std::string& line) {
    // Drops the line handed out by the previous call; bytes read beyond it stay as the start of
    // the next line.
    buf_.erase(0, consumed_);
    consumed_ = 0;
    size_t from = 0;
    for (;;) {
      size_t nl = buf_.find('\n', from);
      if (nl != std::string::npos) {
        if (nl + 1 > kMaxOutputLine) return tooLong();
        return take(nl, nl + 1, line);
      }
      // What is buffered holds no line feed, so the next search starts at the new bytes.
      from = buf_.size();
      // With 65536 bytes and no line feed, the line cannot fit any more. Checking this before end_
      // bounds an unterminated last line too, at 65535 bytes, and keeps the buffer from growing
      // with endless output.
      if (buf_.size() >= kMaxOutputLine) return tooLong();
      // An unterminated rest is handed out once; the next call erases it, finds the buffer empty
      // and returns false.
      if (end_) return !buf_.empty() && take(buf_.size(), buf_.size(), line);
      auto n = r_.Read(chunk_);
      if (!n && n.error() != base::EndOfStream) {
        err_ = n.error();
        return false;
      }
      if (!n) {
        end_ = true;
      } else {
        buf_.append(chunk_.data(), *n);
      }
    }
  }
  const base::Error& err() const { return err_; }

 private:
  bool take(size_t len, size_t consumed, std::string& line) {
    line.assign(buf_, 0, len);
    // One carriage return is dropped, so a line of just CR LF comes out empty and is skipped like
    // a blank one.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    consumed_ = consumed;
    return true;
  }
  bool tooLong() {
    err_ = base::Errorf("schedule script output line does not fit into {} bytes", kMaxOutputLine);
    return false;
  }

  base::Reader& r_;
  std::string buf_;
  size_t consumed_ = 0;  // bytes of buf_ that the last line took
  bool end_ = false;
  base::Error err_;
  std::array<char, 16 * 1024> chunk_;
};

// What the output handler hands to runScript. Shared with the handler, which runs on a task
// of the runner and, after a cancellation, may still run when runScript has returned.
struct collected {
  std::mutex mu;  // guards both
  // Replaced as a whole by each run, so placements of a failed variant vanish when the next run's
  // output is stored.
  ScriptResult last;
  base::Error failure;  // why the last run's output was refused
};

// One run's output, whose first invalid line or read failure ends the child context.
void readOutput(base::Reader& r, const logging::Entry& log, const base::CancelFunc& cancel,
                const std::shared_ptr<collected>& out) {
  ParsedOutput parsed = parseScheduleOutput(r, log);
  if (parsed.failure) cancel();
  std::lock_guard l(out->mu);
  out->last = std::move(parsed.result);
  out->failure = parsed.failure;
}

}  // namespace

ParsedOutput parseScheduleOutput(base::Reader& r, const logging::Entry& log) {
  ScriptResult result;
  base::Error failure;
  std::set<std::string> placed;
  lineReader lines(r);
  std::string line;
  while (lines.Next(line)) {
    if (line.empty()) continue;
    size_t sp1 = line.find(' ');
    size_t sp2 = sp1 == std::string::npos ? sp1 : line.find(' ', sp1 + 1);
    std::string_view word, second, name;
    bool valid = sp2 != std::string::npos;
    if (valid) {
      std::string_view l = line;
      word = l.substr(0, sp1);
      second = l.substr(sp1 + 1, sp2 - sp1 - 1);
      name = l.substr(sp2 + 1);
      valid = word != "broken" || second == "no" || second == "yes";
    }
    if (!valid) {
      log.WithField("output", line).Warn("invalid output from schedule script");
      failure = base::Errorf("invalid output from schedule script: {}", base::Quote(line));
      break;
    }
    const logging::Entry rlog = log.WithField("resource_id", name);
    if (!placed.emplace(name).second) {
      rlog.WithField("output", line)
          .Warn("resource is placed already, ignoring its next placement");
      continue;
    }
    if (word != "broken") {
      rlog.WithField("node_id", second).Info("relocate resource to node");
      result.relocations[std::string(second)].emplace_back(name);
      continue;
    }
    if (second == "no") {
      rlog.Warn("move resource to broken");
    } else {
      rlog.Warn("ignore request to move broken resource to master node, moving it to broken");
    }
    result.broken.emplace_back(name);
  }
  if (lines.err()) {
    log.WithError(lines.err()).Warn("failed to parse output from schedule script");
    failure = base::Wrap(lines.err(),
                         "failed to parse output from schedule script: " + lines.err().Text());
  }
  return {std::move(result), std::move(failure)};
}

void Decision::AddRelocationItem(const std::string& target, const std::string& name,
                                 globalstate::Resource r) {
  Relocation[target][name] = std::move(r);
}

void Decision::AddBrokenItem(const std::string& name, globalstate::Resource r) {
  Broken[name] = std::move(r);
}

legacyScheduler::legacyScheduler(scripting::Interface& scripts, base::Clock& clock,
                                 std::string tempDir)
    : scripts_(scripts), clock_(clock), tempDir_(std::move(tempDir)) {}

base::Result<ScriptResult> legacyScheduler::runScript(const base::Context& ctx,
                                                      const std::string& nodeList,
                                                      const std::string& resourceList) {
  const logging::Entry log = Logger();
  auto withCancel = base::WithCancel(ctx);
  const base::Context child = withCancel.first;
  base::CancelFunc cancel = withCancel.second;
  // Ends the child context on each way out, including the early error returns below.
  struct cancelOnReturn {
    base::CancelFunc& f;
    ~cancelOnReturn() { f(); }
  } guard{cancel};

  // Captured by value in the handler: a handler that outlives this call still has a valid record
  // to write to.
  auto out = std::make_shared<collected>();
  base::Error err =
      scripts_.RunAll(child, "schedule",
                      {scripting::WithEnvironment(
                           {"NODE_LIST_FILE=" + nodeList, "RESOURCE_LIST_FILE=" + resourceList}),
                       scripting::WithOutputHandler([log, cancel, out](base::Reader& r) {
                         readOutput(r, log, cancel, out);
                       })});
  // The runner's error comes first: a script that prints a valid placement and then exits with 3
  // places nothing.
  if (err) return base::Unexpected(err);
  std::lock_guard l(out->mu);
  // The script may have ended well before the cancellation reached it.
  if (out->failure) return base::Unexpected(out->failure);
  // The lock is still held while the result is moved out.
  return std::move(out->last);
}

base::Result<std::optional<Decision>> legacyScheduler::ScheduleResources(const base::Context& ctx,
                                                                         const Resources& resources,
                                                                         const Nodes& nodes) {
  // No decision differs from an empty one: a script that runs and prints nothing yields a Decision
  // with both parts empty.
  if (resources.empty()) return std::nullopt;
  auto files =
      prepareScheduleScriptInput(resources, nodes, tempDir_.empty() ? TempDir() : tempDir_);
  if (!files) return base::Unexpected(files.error());
  struct cleanup {
    const std::pair<std::string, std::string>& files;
    ~cleanup() { cleanupScheduleScriptInput(files.first, files.second); }
  } guard{*files};

  auto placed = runScript(ctx, files->first, files->second);
  if (!placed) return base::Unexpected(placed.error());

  const logging::Entry log = Logger();
  // The pointer refers into the caller's map, which is not changed here, so it stays valid until
  // the clone is made.
  auto find = [&](const std::string& name) -> const globalstate::Resource* {
    auto it = resources.find(name);
    if (it != resources.end()) return &it->second;
    log.WithField("resource_id", name)
        .Warn("schedule script names an unknown resource, ignoring it");
    return nullptr;
  };
  Decision d;
  for (const auto& [target, names] : placed->relocations) {
    for (const auto& name : names) {
      if (const auto* r = find(name)) d.AddRelocationItem(target, name, r->Clone());
    }
  }
  for (const auto& name : placed->broken) {
    const auto* r = find(name);
    if (r == nullptr) continue;
    // The mark goes on the clone; the caller's record keeps its own state.
    globalstate::Resource b = r->Clone();
    b.SetBroken(kBrokenByScheduler, clock_);
    d.AddBrokenItem(name, std::move(b));
  }
  return d;
}

}  // namespace korvel::scheduler
