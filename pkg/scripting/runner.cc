/*
 * Lists the numbered variants of a script, runs them and the plain script as child processes, and
 * moves their output through pipes to reader threads. A run opens the pipes, starts the readers,
 * starts the child, drops its own write ends, waits for the readers, and only then collects the
 * child's exit state. The readers share a ReaderState, whose done channel closes when the last of
 * them ends; that tells a finished run from one cut short by cancellation. A run that gives up
 * waiting hands its threads to the process reaper instead of joining them.
 */
#include "pkg/scripting/runner.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <thread>

#include "pkg/base/os_error.h"
#include "pkg/base/pipe.h"
#include "pkg/base/process.h"
#include "pkg/base/reaper.h"
#include "pkg/base/select.h"
#include "pkg/base/text.h"
#include "pkg/instrumentation/metrics.h"
#include "pkg/logging/component.h"
#include "pkg/scripting/error.h"

namespace korvel::scripting {
namespace {

// A line and its line end must fit in this many bytes to be logged.
constexpr size_t kMaxStderrLine = 64 * 1024;
// Measured on the run's own clock, from the moment its pipes are closed after cancellation.
constexpr base::Duration kReaderGrace = std::chrono::seconds(5);

const char kPackageAnchor = 0;

const logging::Entry& PackageLogger() {
  static const logging::Entry e = logging::NewComponent("scripting", &kPackageAnchor);
  return e;
}

// "/usr/share/korvel" and "fence" give "/usr/share/korvel/fence"; a directory that already ends in
// "/" gets no second one.
std::string JoinPath(const std::string& dir, std::string_view name) {
  if (!dir.empty() && dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

// Reads r to its end (or a failure), dropping what comes; the bytes dropped.
size_t Drain(base::Reader& r) {
  size_t n = 0;
  char buf[16384];
  for (;;) {
    auto got = r.Read(buf);
    if (!got) return n;
    n += *got;
  }
}

void LogDrained(const logging::Entry& log, std::string_view stream, size_t bytes) {
  if (bytes == 0) return;
  log.WithFields({{"stream", std::string(stream)}, {"bytes", bytes}})
      .Debug("discarded unread script output");
}

// Logs each standard-error line; after a line that is too long, or a read failure, only
// warns. The rest of an over-long output is drained, so that the script never blocks on a
// full pipe.
void ReadStderr(base::Reader& r, const logging::Entry& log) {
  std::string pending;
  char buf[16384];
  auto emit = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    log.WithField("stderr", std::string(line)).Debug("");
  };
  for (;;) {
    auto n = r.Read(buf);
    if (!n && n.error() == base::EndOfStream) break;
    if (!n) {
      log.WithError(n.error()).Warn("failed to read stderr from script");
      return;
    }
    pending.append(buf, *n);
    size_t start = 0;
    bool too_long = false;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      // The line end counts: 65535 bytes and a newline pass, 65536 and a newline do not.
      if (nl - start + 1 > kMaxStderrLine) {
        too_long = true;
        break;
      }
      emit(std::string_view(pending).substr(start, nl - start));
    }
    // No newline has come yet, but 65536 pending bytes are over the limit with or without one.
    // This check also bounds pending, whatever the script writes.
    if (!too_long && pending.size() - start >= kMaxStderrLine) too_long = true;
    if (too_long) {
      log.WithError(base::Errorf("stderr line longer than {} bytes", kMaxStderrLine - 1))
          .Warn("failed to read stderr from script");
      // start is still the first byte of the over-long line, so the count covers that line, what
      // followed it in pending, and the drained rest.
      LogDrained(log, "stderr", pending.size() - start + Drain(r));
      return;
    }
    // Keeps only the unfinished line: after "one\ntw", start is 4 and "tw" stays for the next read
    // to complete.
    pending.erase(0, start);
  }
  // The last line may lack a newline. Output that ends in one leaves pending empty, so no extra
  // record is logged.
  if (!pending.empty()) emit(pending);
}

// The completion of one run's readers. A reader may outlive the run (a handler that
// ignores the closing of its pipe), so it shares this instead of using the run's stack.
struct ReaderState {
  std::atomic<int> running{0};
  base::Chan<base::Unit> done{0};  // closed when the last reader has finished
};

void StartReader(std::vector<std::jthread>& threads, const std::shared_ptr<ReaderState>& s,
                 std::function<void()> f) {
  // Counted here and not in the thread, so that a reader cannot end before it has been counted.
  // Start all readers of a run while the write ends are still open: a first reader that reached
  // its end early would close done ahead of the second.
  s->running.fetch_add(1);
  threads.emplace_back([s, f = std::move(f)] {
    f();
    // fetch_sub returns the value before the subtraction, so 1 means that no other reader is left.
    if (s->running.fetch_sub(1) == 1) s->done.Close();
  });
}

}  // namespace

base::Result<std::vector<std::string>> FindAllScripts(std::string_view name,
                                                      const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return base::Unexpected(base::NewOSError("open " + dir, errno));
  std::vector<std::string> out;
  base::Error err;
  for (;;) {
    // readdir returns null both at the end and on failure; only errno, cleared beforehand, tells
    // them apart.
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) err = base::NewOSError("readdirent " + dir, errno);
      break;
    }
    std::string_view n = e->d_name;
    // "10-fence" without three characters is "fence". The size is checked first because substr(3)
    // throws on a shorter name.
    if (n.size() <= 2 || n.substr(3) != name) continue;
    bool regular = e->d_type == DT_REG;
    if (e->d_type == DT_UNKNOWN) {  // the file system does not say: ask without following
      struct stat st;
      regular = ::lstat(JoinPath(dir, n).c_str(), &st) == 0 && S_ISREG(st.st_mode);
    }
    if (regular) out.emplace_back(n);
  }
  ::closedir(d);
  if (err) return base::Unexpected(err);
  // readdir promises no order, and the order decides which variant runs first.
  std::sort(out.begin(), out.end());
  return out;
}

base::Error RunAllScripts(const base::Context& ctx, std::string_view name,
                          const std::vector<Op>& ops) {
  // Applied here for ScriptsDir and ExecuteAll only. RunScript gets the list itself and applies it
  // afresh, so an Op must bear being run several times.
  ScriptOps o;
  o.Apply(ops);
  auto variants = FindAllScripts(name, o.ScriptsDir);
  if (!variants) return variants.error();
  for (const auto& v : *variants) {
    std::string path = JoinPath(o.ScriptsDir, v);
    base::Error err = RunScript(ctx, path, ops);
    if (!err && !o.ExecuteAll) return nullptr;
    if (err && o.ExecuteAll) {
      // Only the plain script decides the result; a failing variant must still be seen.
      logging::SetParent(PackageLogger(), ctx)
          .WithFields({{"path", path}, {"error", err}})
          .Warn("script variant failed");
    }
  }
  // Reached when there are no variants, when all of them failed, or under ExecuteAll.
  return RunScript(ctx, JoinPath(o.ScriptsDir, name), ops);
}

base::Error RunScript(const base::Context& ctx, const std::string& path,
                      const std::vector<Op>& ops) {
  const logging::Entry log = logging::SetParent(PackageLogger(), ctx).WithField("path", path);
  ScriptOps o;
  o.Apply(ops);
  base::Clock& clock = o.ClockForTest != nullptr ? *o.ClockForTest : base::SystemClock();

  base::Error last;  // the last error met, the metric's label
  // Counts the run on every way out, early returns included. It reads last through a reference, so
  // an error must be stored there before the return, and count must be declared after last in
  // order to be destroyed first.
  struct Count {
    const std::string& path;
    const base::Error& last;
    ~Count() { instrumentation::IncScriptExecution(path, last); }
  } count{path, last};

  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    // Saved at once, because building the message may change errno.
    int e = errno;
    // Set even if the missing file is then ignored: such a run returns success but is counted
    // under its stat error.
    last = base::NewOSError("stat " + path, e);
    if (e == ENOENT && o.IgnoreMissingScript) {
      log.Debug("ignore missing script");
      return nullptr;
    }
    if (e == ENOENT) {
      log.Error("script is absent");
      return base::Errorf("{} script is absent", base::Quote(path));
    }
    log.WithError(last).Error("failed to stat script file");
    return base::Errorf("failed to stat {} script: {}", base::Quote(path), last);
  }

  std::vector<std::string> args = o.Args.value_or(std::vector<std::string>{});
  base::Command cmd;
  cmd.path = path;
  cmd.argv.push_back(path);
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.env.push_back("X_KORVEL_CALLER=1");
  cmd.env.insert(cmd.env.end(), o.Environment.begin(), o.Environment.end());

  std::shared_ptr<base::PipeReader> out_r, err_r;
  base::Fd out_w, err_w;
  // Sets r and w only when both steps have succeeded. A failure ends the run before any thread or
  // process exists.
  auto make_pipe = [&](std::shared_ptr<base::PipeReader>& r, base::Fd& w) -> base::Error {
    auto p = base::NewPipe();
    if (!p) return p.error();
    auto pr = base::PipeReader::New(std::move(p->read));
    if (!pr) return pr.error();
    r = *pr;
    w = std::move(p->write);
    return nullptr;
  };
  if (o.OutputHandler) {
    if (base::Error e = make_pipe(out_r, out_w)) return last = e;
  }
  if (base::Error e = make_pipe(err_r, err_w)) return last = e;
  cmd.stdout_fd = out_w.Get();
  cmd.stderr_fd = err_w.Get();

  // The handler runs even when the start fails: it then reads an empty output.
  auto readers = std::make_shared<ReaderState>();
  // A jthread joins when it is destroyed, so one stuck reader left in here would block the return.
  // That is why each thread is either joined or moved to the reaper below.
  std::vector<std::jthread> threads;
  StartReader(threads, readers, [err_r, log] { ReadStderr(*err_r, log); });
  if (o.OutputHandler) {
    StartReader(threads, readers, [out_r, log, h = o.OutputHandler] {
      h(*out_r);
      LogDrained(log, "stdout", Drain(*out_r));
    });
  }

  const logging::Entry run_log =
      log.WithFields({{"args", logging::Value::Strings(args)}, {"env", cmd.env}});
  run_log.Debug("execute script");
  const base::Time start = clock.Now();

  auto proc = base::Process::Start(ctx, cmd);
  out_w.Reset();  // the child holds its own copies; the readers see the end when it exits
  err_w.Reset();

  bool finished = false;
  // Normally the script's exit closes its write ends, the readers reach the end of their pipes and
  // done closes. Without cancellation this wait has no time limit.
  base::Select().Recv(readers->done, [&](auto) { finished = true; }).Done(ctx, [] {}).Wait();
  if (!finished) {
    // Closing the read ends is meant for readers still waiting for input; a handler busy with
    // something else is what the grace time is for.
    err_r->Close();
    if (out_r) out_r->Close();
    auto timer = clock.NewTimer(kReaderGrace);
    base::Select()
        .Recv(readers->done, [&](auto) { finished = true; })
        .Recv(timer->C(), [](auto) {})
        .Wait();
    timer->Stop();
  }
  if (finished) {
    for (auto& t : threads) t.join();
  } else {
    run_log.Warn("timeout elapsed while waiting for stdout and stderr handlers to finish");
    for (auto& t : threads) base::ProcessReaper().Adopt(std::move(t), readers->done);
  }

  // Looked at only after the readers, so that a failed start, too, returns with its handler
  // finished or handed over.
  if (!proc) {
    run_log.Debug("script executed");
    return last = proc.error();
  }
  auto state = (*proc)->Wait();
  if (!state) {
    run_log.Debug("script executed");
    return last = state.error();
  }
  run_log.WithFields({{"exit_status", state->Text()}, {"run_time", clock.Since(start)}})
      .Debug("script executed");
  if (!state->Success()) {
    // The metric's label leaves the path out ("exit status 3"), while the text for the caller
    // names it.
    last = base::New(state->Text());
    return base::Error::Make<Error>(fmt::format("{} failed: {}", base::Quote(path), state->Text()),
                                    *state);
  }
  return nullptr;
}

}  // namespace korvel::scripting
