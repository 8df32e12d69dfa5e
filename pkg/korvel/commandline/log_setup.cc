/*
 * Replaces the logger's own output with hooks, each of which formats a record and sends it to one
 * destination. The standard-error hook checks its threshold itself, while the system-log hook
 * passes everything on and is wrapped in a filter. InitLogging adds the standard-error hook first,
 * so that a failure to reach the system log can still be reported there.
 */
#include "pkg/korvel/commandline/log_setup.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "pkg/base/os_error.h"
#include "pkg/korvel/commandline/syslog.h"

namespace korvel::commandline {
namespace {

// A smaller number is more severe: threshold 2 passes fatal and error, 3 adds warning, and 5 adds
// debug.
int Number(logging::Level l) { return static_cast<int>(l); }

// Records at or above the threshold in severity, as text lines, to a file descriptor.
class stderrHook : public logging::Hook {
 public:
  stderrHook(int level, int fd) : level_(level), fd_(fd) {}
  bool Wants(logging::Level) const override { return true; }
  base::Error Fire(const logging::Record& r) override {
    if (Number(r.level) > level_) return nullptr;
    std::string line = formatter_.Format(r);
    // write may take only part of the line, so the loop resumes at off; an interrupted call is
    // repeated from the same offset.
    for (size_t off = 0; off < line.size();) {
      ssize_t n = ::write(fd_, line.data() + off, line.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::NewOSError("write", errno);
      off += static_cast<size_t>(n);
    }
    return nullptr;
  }

 private:
  const int level_;
  const int fd_;
  const logging::TextFormatter formatter_;
};

// Puts a severity threshold in front of another hook; a dropped record counts as success.
class filterHook : public logging::Hook {
 public:
  filterHook(std::shared_ptr<logging::Hook> backend, int level)
      : backend_(std::move(backend)), level_(level) {}
  bool Wants(logging::Level) const override { return true; }
  base::Error Fire(const logging::Record& r) override {
    if (Number(r.level) > level_) return nullptr;
    return backend_->Fire(r);
  }
  void SetLevel(int level) { level_ = level; }

 private:
  const std::shared_ptr<logging::Hook> backend_;
  int level_;  // changed only by the main task before records flow
};

Severity SeverityOf(logging::Level l) {
  switch (l) {
    case logging::Level::Panic:
    case logging::Level::Fatal:
      return Severity::Crit;
    case logging::Level::Error:
      return Severity::Err;
    case logging::Level::Warning:
      return Severity::Warning;
    case logging::Level::Info:
      return Severity::Info;
    default:
      return Severity::Debug;
  }
}

class syslogHook : public logging::Hook {
 public:
  explicit syslogHook(std::unique_ptr<SyslogWriter> w) : writer_(std::move(w)) {}
  bool Wants(logging::Level) const override { return true; }
  base::Error Fire(const logging::Record& r) override {
    return writer_->Write(SeverityOf(r.level), formatter_.Format(r));
  }

 private:
  const std::unique_ptr<SyslogWriter> writer_;
  const logging::TextFormatter formatter_;
};

}  // namespace

base::Error InitLogging(const cliflags::GlobalFlags& flags, const localconf::Config& c,
                        const LogTargets& targets) {
  logging::Logger& logger = *targets.Logger;
  // The logger's level is applied ahead of the hooks, so it must admit debug for their thresholds
  // to decide. Trace records stay out even when a hook's threshold would let them through.
  logger.SetLevel(logging::Level::Debug);
  logger.SetOutputFunc([](std::string_view) {});
  logger.SetFormatter(std::make_unique<logging::TextFormatter>());
  if (!flags.Quiet) {
    // Clamped while still unsigned, so a huge count cannot turn negative in the cast; 9 becomes 5.
    int level = static_cast<int>(std::min(flags.Verbose, 5u));
    logger.AddHook(std::make_shared<stderrHook>(level, targets.StderrFd));
  }
  // The user facility: the kernel's (0) would file the tool's records as kernel messages.
  auto w = SyslogWriter::Dial(targets.SyslogPaths, kSyslogTag, kFacilityUser);
  if (!w) {
    // This goes through the standard-error hook added above, so it shows only without --quiet and
    // at a threshold of 3 or more.
    logging::Entry(&logger).Warnf("cannot add a syslog hook for logger: {}", w.error());
    return nullptr;
  }
  logger.AddHook(std::make_shared<filterHook>(std::make_shared<syslogHook>(std::move(*w)),
                                              Number(c.ToolLogLevel)));
  return nullptr;
}

}  // namespace korvel::commandline
