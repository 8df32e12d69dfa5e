/*
 * Turns log calls into formatted lines and delivers them to hooks and to one output. An Entry
 * carries sorted fields, checks the level, then hands a Record to Logger::Write, which runs the
 * hooks, the formatter and the output under one mutex. The level is atomic and sits outside that
 * mutex, so a filtered call costs no lock. Fatal and Panic log first and then end the process,
 * Fatal through the replaceable exit function.
 */
#include "pkg/logging/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pkg/base/json_text.h"
#include "pkg/base/text.h"

namespace korvel::logging {

std::string_view LevelText(Level l) {
  switch (l) {
    case Level::Panic: return "panic";
    case Level::Fatal: return "fatal";
    case Level::Error: return "error";
    case Level::Warning: return "warning";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
    case Level::Trace: return "trace";
  }
  // Reached only by a number cast to Level that lies outside the enumeration.
  return "unknown";
}

base::Result<Level> ParseLevel(std::string_view s) {
  std::string l = base::ToLower(s);
  // Tries each level's own name, from Panic (0) to Trace (6), so the accepted names follow
  // LevelText. The input is lower-cased first, which makes "INFO" match "info".
  for (int i = 0; i <= static_cast<int>(Level::Trace); ++i) {
    if (l == LevelText(static_cast<Level>(i))) return static_cast<Level>(i);
  }
  if (l == "warn") return Level::Warning;
  return base::Unexpected(base::Errorf("not a valid log level: {}", base::Quote(s)));
}

// Kept as text from the start: a duration of 1500000 ns becomes "1.5ms" in both formats.
Value::Value(base::Duration d) : v_(base::FormatDuration(d)) {}
Value::Value(const base::Time& t) : v_(t.RFC3339Nano()) {}

std::string Value::Text() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          return "<nil>";
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<T, Value::Strings>) {
          std::string out = "[";
          for (size_t i = 0; i < v.size(); ++i) {
            if (i > 0) out += ' ';
            out += v[i];
          }
          return out + "]";
        } else {
          // Only the numeric alternatives are left here: int64_t, uint64_t and double.
          return fmt::format("{}", v);
        }
      },
      v_);
}

namespace {

void AppendJSONValue(std::string& out, const Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::string>) {
          base::AppendJSONString(out, x);
        } else if constexpr (std::is_same_v<T, Value::Strings>) {
          out += '[';
          for (size_t i = 0; i < x.size(); ++i) {
            if (i > 0) out += ',';
            base::AppendJSONString(out, x[i]);
          }
          out += ']';
        } else {
          out += fmt::format("{}", x);
        }
      },
      v.get());
}

// Keeps the fields ordered by key with no duplicates, which Record promises. Adding b to {a, c}
// gives {a, b, c}, while adding a second a replaces the first one's value, so the later setting
// wins.
void InsertSorted(std::vector<Field>& fs, Field f) {
  auto it = std::lower_bound(fs.begin(), fs.end(), f.key,
                             [](const Field& a, const std::string& k) { return a.key < k; });
  if (it != fs.end() && it->key == f.key) {
    it->value = std::move(f.value);
  } else {
    fs.insert(it, std::move(f));
  }
}

bool NeedsQuoting(std::string_view s) {
  // An empty value is quoted, so that it shows as key="" and not as a bare key=.
  if (s.empty()) return true;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!ok) return true;
  }
  return false;
}

void AppendTextValue(std::string& out, std::string_view s) {
  out += NeedsQuoting(s) ? base::Quote(s) : std::string(s);
}

}  // namespace

const Value* Record::Find(std::string_view key) const {
  for (const auto& f : fields) {
    if (f.key == key) return &f.value;
  }
  return nullptr;
}

std::string JSONFormatter::Format(const Record& r) const {
  std::string out = "{\"time\":";
  base::AppendJSONString(out, r.time.RFC3339Nano());
  out += ",\"level\":";
  base::AppendJSONString(out, LevelText(r.level));
  out += ",\"msg\":";
  base::AppendJSONString(out, r.msg);
  // The fields were sorted on insertion, so writing them in order gives the same key order on
  // every line.
  for (const auto& f : r.fields) {
    out += ',';
    base::AppendJSONString(out, f.key);
    out += ':';
    AppendJSONValue(out, f.value);
  }
  out += "}\n";
  return out;
}

std::string TextFormatter::Format(const Record& r) const {
  std::string out = "time=";
  // The colons in the time are outside the plain character set, so the time comes out quoted.
  AppendTextValue(out, r.time.RFC3339());
  out += " level=";
  out += LevelText(r.level);
  out += " msg=";
  AppendTextValue(out, r.msg);
  for (const auto& f : r.fields) {
    out += ' ';
    out += f.key;
    out += '=';
    AppendTextValue(out, f.value.Text());
  }
  out += '\n';
  return out;
}

Logger::Logger()
    : level_(static_cast<int>(Level::Info)), formatter_(std::make_unique<TextFormatter>()) {}

Logger::~Logger() {
  if (own_fd_) ::close(fd_);
}

void Logger::SetLevel(Level l) { level_.store(static_cast<int>(l)); }
Level Logger::GetLevel() const { return static_cast<Level>(level_.load()); }

void Logger::SetFormatter(std::unique_ptr<Formatter> f) {
  std::lock_guard<std::mutex> l(mu_);
  formatter_ = std::move(f);
}

void Logger::SetOutputStderr() {
  std::lock_guard<std::mutex> l(mu_);
  // Only a descriptor that SetOutputFile opened is closed; standard error belongs to the process.
  if (own_fd_) ::close(fd_);
  fd_ = 2;
  own_fd_ = false;
  out_fn_ = nullptr;
}

void Logger::SetOutputFunc(std::function<void(std::string_view)> fn) {
  std::lock_guard<std::mutex> l(mu_);
  out_fn_ = std::move(fn);
}

namespace {
base::Result<int> OpenLog(const std::string& path) {
  // O_APPEND makes each write land at the current end of the file, and O_CLOEXEC keeps the
  // descriptor out of programs that are executed later.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return base::Unexpected(base::Errorf("open {}: {}", path, std::strerror(errno)));
  }
  return fd;
}
}  // namespace

base::Error Logger::SetOutputFile(const std::string& path) {
  // Opened before the lock is taken, so a slow open does not hold up other threads and a failed
  // one changes nothing.
  auto fd = OpenLog(path);
  if (!fd) return fd.error();
  std::lock_guard<std::mutex> l(mu_);
  // -1 marks that there is no file of our own to close, as when the output was standard error.
  int old = own_fd_ ? fd_ : -1;
  fd_ = *fd;
  own_fd_ = true;
  out_fn_ = nullptr;
  if (old >= 0) ::close(old);
  return nullptr;
}

void Logger::AddHook(std::shared_ptr<Hook> h) {
  std::lock_guard<std::mutex> l(mu_);
  hooks_.push_back(std::move(h));
}

void Logger::RemoveHook(const Hook* h) {
  std::lock_guard<std::mutex> l(mu_);
  // Matches by address, so the caller passes the same object it added.
  std::erase_if(hooks_, [&](const auto& p) { return p.get() == h; });
}

void Logger::SetExitFunc(std::function<void(int)> fn) {
  std::lock_guard<std::mutex> l(mu_);
  exit_fn_ = std::move(fn);
}

void Logger::Write(Record r) {
  // The mutex is not recursive, so a hook, formatter or output function that writes to this same
  // logger would deadlock.
  std::lock_guard<std::mutex> l(mu_);
  for (auto& h : hooks_) {
    if (!h->Wants(r.level)) continue;
    if (auto err = h->Fire(r)) {
      // Goes straight to descriptor 2, because reporting through the logger would need the lock
      // held here. A failing hook stops neither the other hooks nor the line itself.
      std::string m = "Failed to fire hook: " + err.Text() + "\n";
      (void)!::write(2, m.data(), m.size());
    }
  }
  std::string line = formatter_->Format(r);
  // While an output function is set it takes the place of the descriptor, which stays open.
  if (out_fn_) {
    out_fn_(line);
    return;
  }
  const char* p = line.data();
  size_t left = line.size();
  // write may accept only part of the line, so the loop goes on from where it stopped. An
  // interrupted call is retried; on any other error the rest of the line is dropped.
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void Logger::Exit(int code) {
  std::function<void(int)> fn;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Copied out so that it runs without the lock, which lets the exit function log or change the
    // logger.
    fn = exit_fn_;
    if (own_fd_) ::fsync(fd_);
  }
  if (fn) {
    fn(code);
    return;
  }
  // _exit skips the stdio flush that a normal exit does, so it is done by hand.
  std::fflush(nullptr);
  ::_exit(code);
}

Logger& StandardLogger() {
  static Logger* l = new Logger();  // never destroyed: threads may log during exit
  return *l;
}

Entry Entry::WithField(std::string key, Value v) const {
  // Works on a copy, so an entry shared between threads is not changed by adding fields to it.
  Entry e = *this;
  InsertSorted(e.fields_, Field{std::move(key), std::move(v)});
  return e;
}

Entry Entry::WithFields(std::vector<Field> fs) const {
  Entry e = *this;
  for (auto& f : fs) InsertSorted(e.fields_, std::move(f));
  return e;
}

const Value* Entry::Find(std::string_view key) const {
  for (const auto& f : fields_) {
    if (f.key == key) return &f.value;
  }
  return nullptr;
}

void Entry::Log(Level l, std::string_view msg) const {
  if (!logger_->Enabled(l)) return;
  logger_->Write(Record{base::Time::SystemNow().StripMono(), l, std::string(msg), fields_});
}

std::string Entry::Render(const Formatter& f, Level l, std::string_view msg) const {
  return f.Format(Record{base::Time::SystemNow().StripMono(), l, std::string(msg), fields_});
}

void Entry::LogAt(Level l, const base::Time& t, std::string_view msg) const {
  if (!logger_->Enabled(l)) return;
  logger_->Write(Record{t.StripMono(), l, std::string(msg), fields_});
}

void Entry::Fatal(std::string_view m) const {
  Log(Level::Fatal, m);
  // Runs even if the level filter dropped the message. With an exit function that returns, Fatal
  // returns to its caller as well.
  logger_->Exit(1);
}

void Entry::Panic(std::string_view m) const {
  Log(Level::Panic, m);
  // Repeated on standard error wherever the log goes. The explicit length is needed because a
  // string_view need not end in a NUL.
  std::fprintf(stderr, "panic: %.*s\n", static_cast<int>(m.size()), m.data());
  std::abort();
}

}  // namespace korvel::logging
