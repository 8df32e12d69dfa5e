/*
 * Reads a parameter value back out of its variant. Each typed accessor returns the stored
 * alternative or ends the process through WrongKind; Text handles the empty value too and never
 * aborts.
 */
#include "pkg/korvel/globalconf/value.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

namespace korvel::globalconf {
namespace {

[[noreturn]] void WrongKind(const char* want) {
  std::fprintf(stderr, "globalconf: parameter value is not %s\n", want);
  std::abort();
}

}  // namespace

uint64_t Value::Uint() const {
  if (auto* v = std::get_if<uint64_t>(&v_)) return *v;
  WrongKind("a number");
}

base::Duration Value::Seconds() const {
  // A stored record may carry any 64-bit number; saturate instead of overflowing.
  constexpr uint64_t kMaxSeconds = base::Duration::max().count() / 1000000000;
  uint64_t s = Uint();
  // Compared while still unsigned, since a number above the int64_t range would turn negative in
  // the cast below.
  if (s > kMaxSeconds) return base::Duration::max();
  return std::chrono::seconds(static_cast<int64_t>(s));
}

const std::string& Value::ToString() const {
  if (auto* v = std::get_if<std::string>(&v_)) return *v;
  WrongKind("a text");
}

bool Value::Bool() const {
  if (auto* v = std::get_if<bool>(&v_)) return *v;
  WrongKind("a boolean");
}

std::string Value::Text() const {
  // Doubled braces are literal ones to fmt: 20 gives {20}.
  if (auto* v = std::get_if<uint64_t>(&v_)) return fmt::format("{{{}}}", *v);
  if (auto* v = std::get_if<std::string>(&v_)) return fmt::format("{{{}}}", *v);
  if (auto* v = std::get_if<bool>(&v_)) return *v ? "{true}" : "{false}";
  return "{<nil>}";
}

}  // namespace korvel::globalconf
