// The structured logger: records with a level, a message and typed fields, written as one
// line each through a formatter (JSON lines for the daemon, text for the tool), mirrored
// to hooks. One process-wide Logger (StandardLogger) is configured by each program's entry;
// components log through Entry values that carry their fields. Thread-safe: a record is
// formatted and written under the logger's lock, so lines never interleave. The write, the
// hooks and an output function all run under that lock: a sink that stalls (a full disk
// that blocks, a hung syslog, a slow output function) stalls every thread that logs.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/time.h"

namespace korvel::logging {

enum class Level : int { Panic = 0, Fatal, Error, Warning, Info, Debug, Trace };

// "panic", "fatal", "error", "warning", "info", "debug", "trace".
std::string_view LevelText(Level l);
// The level names above; "warn" is accepted for "warning".
base::Result<Level> ParseLevel(std::string_view s);

// A field's value. Errors, durations and times are kept as their text; a list of texts
// (a program's arguments, its environment) is written as a JSON array.
class Value {
 public:
  using Strings = std::vector<std::string>;
  using Variant =
      std::variant<std::nullptr_t, bool, int64_t, uint64_t, double, std::string, Strings>;
  Value() : v_(nullptr) {}
  Value(std::nullptr_t) : v_(nullptr) {}
  Value(bool b) : v_(b) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(double d) : v_(d) {}
  Value(Strings l) : v_(std::move(l)) {}
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  Value(T i) {
    if constexpr (std::is_signed_v<T>) {
      v_ = static_cast<int64_t>(i);
    } else {
      v_ = static_cast<uint64_t>(i);
    }
  }
  Value(const base::Error& e) : v_(e.Text()) {}
  Value(base::Duration d);
  Value(const base::Time& t);

  const Variant& get() const { return v_; }
  // The value as text (strings unquoted, a list as [a b]), for tests and the text formatter.
  std::string Text() const;
  friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

 private:
  Variant v_;
};

struct Field {
  std::string key;
  Value value;
};

struct Record {
  base::Time time;
  Level level = Level::Info;
  std::string msg;
  std::vector<Field> fields;  // sorted by key, keys unique
  const Value* Find(std::string_view key) const;
};

class Formatter {
 public:
  virtual ~Formatter() = default;
  // One line, with its final newline.
  virtual std::string Format(const Record& r) const = 0;
};

// {"time":...,"level":...,"msg":...,<fields in key order>}; time in RFC 3339 with up to
// nine fraction digits.
class JSONFormatter : public Formatter {
 public:
  std::string Format(const Record& r) const override;
};

// time="..." level=info msg="..." key=value ...; values quoted when they need it.
class TextFormatter : public Formatter {
 public:
  std::string Format(const Record& r) const override;
};

class Hook {
 public:
  virtual ~Hook() = default;
  virtual bool Wants(Level l) const = 0;
  virtual base::Error Fire(const Record& r) = 0;
};

class Logger {
 public:
  Logger();
  ~Logger();

  void SetLevel(Level l);
  Level GetLevel() const;
  bool Enabled(Level l) const { return static_cast<int>(l) <= level_.load(); }
  void SetFormatter(std::unique_ptr<Formatter> f);
  // Writes to standard error (the default).
  void SetOutputStderr();
  // Writes every line to fn (tests, in-process capture).
  void SetOutputFunc(std::function<void(std::string_view)> fn);
  // Opens (creating with mode 0600, appending) the file and writes there; the previous
  // file is closed only after the switch. On failure the output is left as it was. Calling
  // it again with the same path reopens the file after it was moved away (on hang-up).
  base::Error SetOutputFile(const std::string& path);
  void AddHook(std::shared_ptr<Hook> h);
  void RemoveHook(const Hook* h);
  // What Fatal calls after writing; default: flush and _exit(1).
  void SetExitFunc(std::function<void(int)> fn);

  void Write(Record r);
  void Exit(int code);

 private:
  std::atomic<int> level_;
  mutable std::mutex mu_;  // guards everything below
  std::unique_ptr<Formatter> formatter_;
  int fd_ = 2;
  bool own_fd_ = false;
  std::function<void(std::string_view)> out_fn_;
  std::vector<std::shared_ptr<Hook>> hooks_;
  std::function<void(int)> exit_fn_;
};

Logger& StandardLogger();

// A logger handle with fields. Copying is cheap; With* return new entries.
class Entry {
 public:
  explicit Entry(Logger* l = &StandardLogger()) : logger_(l) {}

  Entry WithField(std::string key, Value v) const;
  Entry WithFields(std::vector<Field> fs) const;
  Entry WithError(const base::Error& e) const { return WithField("error", Value(e)); }
  const Value* Find(std::string_view key) const;
  const std::vector<Field>& Fields() const { return fields_; }
  Logger* GetLogger() const { return logger_; }

  void Log(Level l, std::string_view msg) const;
  // Log with the record's time given (an event's own time), not the moment of writing.
  void LogAt(Level l, const base::Time& t, std::string_view msg) const;
  // The record Log would write now, as f renders it (one line with its newline), whatever
  // the level filter: a record's text to keep elsewhere. Nothing is written.
  std::string Render(const Formatter& f, Level l, std::string_view msg) const;
  void Trace(std::string_view m) const { Log(Level::Trace, m); }
  void Debug(std::string_view m) const { Log(Level::Debug, m); }
  void Info(std::string_view m) const { Log(Level::Info, m); }
  void Warn(std::string_view m) const { Log(Level::Warning, m); }
  void Error(std::string_view m) const { Log(Level::Error, m); }
  // Writes and ends the process with status 1 (through the logger's exit function).
  void Fatal(std::string_view m) const;
  // Writes and aborts.
  [[noreturn]] void Panic(std::string_view m) const;

  template <typename... A>
  void Logf(Level l, fmt::format_string<A...> f, A&&... a) const {
    if (logger_->Enabled(l)) Log(l, fmt::format(f, std::forward<A>(a)...));
  }
  template <typename... A>
  void Tracef(fmt::format_string<A...> f, A&&... a) const { Logf(Level::Trace, f, std::forward<A>(a)...); }
  template <typename... A>
  void Debugf(fmt::format_string<A...> f, A&&... a) const { Logf(Level::Debug, f, std::forward<A>(a)...); }
  template <typename... A>
  void Infof(fmt::format_string<A...> f, A&&... a) const { Logf(Level::Info, f, std::forward<A>(a)...); }
  template <typename... A>
  void Warnf(fmt::format_string<A...> f, A&&... a) const { Logf(Level::Warning, f, std::forward<A>(a)...); }
  template <typename... A>
  void Errorf(fmt::format_string<A...> f, A&&... a) const { Logf(Level::Error, f, std::forward<A>(a)...); }

 private:
  Logger* logger_;
  std::vector<Field> fields_;  // sorted by key
};

}  // namespace korvel::logging
