// The error that carries the tool's exit code. Every component of the tool that must end the
// program with a particular code returns one; the entry finds it with As and exits with its
// code (any other error ends the program with 4). Immutable; usable from any thread.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

#include "pkg/base/error.h"

namespace korvel::commandline::clierror {

class Error : public base::ErrorValue {
 public:
  Error(int code, std::string text) : s_(std::move(text)), c_(code) {}
  std::string Text() const override { return s_; }
  int Code() const { return c_; }

 private:
  const std::string s_;
  const int c_;
};

// An error with a fixed text.
base::Error NewError(int code, std::string text);

// Without arguments the format is the text, unchanged (braces and per-cent signs stay).
inline base::Error NewErrorf(int code, std::string_view format) {
  return NewError(code, std::string(format));
}
template <typename A, typename... R>
base::Error NewErrorf(int code, fmt::format_string<A, R...> format, A&& a, R&&... r) {
  return NewError(code, fmt::format(format, std::forward<A>(a), std::forward<R>(r)...));
}

// The first clierror in err's cause tree, or null.
inline const Error* As(const base::Error& err) { return base::As<Error>(err); }

// The code err carries for a test to compare: 0 for success, -1 for an error without a code.
inline int CodeForTest(const base::Error& err) {
  if (!err) return 0;
  const Error* e = As(err);
  return e ? e->Code() : -1;
}

}  // namespace korvel::commandline::clierror
