// Error values. An Error is a cheap shared handle (null means success) to an immutable
// ErrorValue: a message, optional causes, and a dynamic type that As<T> can find. Is()
// compares identity along the cause chain, so sentinels are single objects.
// Thread-safe: values are immutable once made.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvel::base {

class Error;

// The payload of an error. Derive from it for errors that callers must tell apart.
class ErrorValue {
 public:
  virtual ~ErrorValue() = default;
  virtual std::string Text() const = 0;
  // The wrapped causes, in order (one for a wrap, several for a join).
  virtual std::vector<Error> Causes() const;
};

class Error {
 public:
  Error() = default;
  Error(std::nullptr_t) {}  // NOLINT: lets `return nullptr;` mean success.
  explicit Error(std::shared_ptr<const ErrorValue> v) : v_(std::move(v)) {}

  template <typename T, typename... Args>
  static Error Make(Args&&... args) {
    return Error(std::make_shared<const T>(std::forward<Args>(args)...));
  }

  explicit operator bool() const { return v_ != nullptr; }
  // The error's text; "<nil>" for success, as a log field shows it.
  std::string Text() const { return v_ ? v_->Text() : std::string("<nil>"); }
  const ErrorValue* Value() const { return v_.get(); }

  // Identity: the same error object.
  friend bool operator==(const Error& a, const Error& b) { return a.v_ == b.v_; }

 private:
  std::shared_ptr<const ErrorValue> v_;
};

// Defined here, where Error is complete (clang refuses a body returning an incomplete type).
inline std::vector<Error> ErrorValue::Causes() const { return {}; }

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Unexpected(Error e) { return std::unexpected<Error>(std::move(e)); }

// A plain error with a message.
Error New(std::string message);

// A plain error with a formatted message (fmt syntax).
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return New(fmt::format(f, std::forward<Args>(args)...));
}

// An error with the given text that keeps `cause` for Is/As (the %w of the conventions).
Error Wrap(Error cause, std::string text);

// Wrapf(cause, "reading {}: {}", name, cause): the text is formatted in full by the caller.
template <typename... Args>
Error Wrapf(Error cause, fmt::format_string<Args...> f, Args&&... args) {
  return Wrap(std::move(cause), fmt::format(f, std::forward<Args>(args)...));
}

// Joins the non-null errors; null when there are none. The text is the texts joined by
// newlines.
Error Join(std::vector<Error> errs);

// True when err or any error in its cause tree is target (by identity).
bool Is(const Error& err, const Error& target);

// The first error in the cause tree (pre-order) whose value is a T.
template <typename T>
const T* As(const Error& err) {
  if (!err) return nullptr;
  if (auto* t = dynamic_cast<const T*>(err.Value())) return t;
  for (const auto& c : err.Value()->Causes()) {
    if (auto* t = As<T>(c)) return t;
  }
  return nullptr;
}

// The sentinels of context ends.
extern const Error Canceled;          // "context canceled"
extern const Error DeadlineExceeded;  // "context deadline exceeded"

}  // namespace korvel::base

template <>
struct fmt::formatter<korvel::base::Error> : fmt::formatter<std::string_view> {
  auto format(const korvel::base::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};
