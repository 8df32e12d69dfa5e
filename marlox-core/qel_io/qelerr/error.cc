/*
 * Turns library codes into error values and back: Make wraps a nonzero code, Text adds the
 * library's wording, and CodeOf finds the code again inside a wrapped error.
 */
#include "marlox-core/qel_io/qelerr/error.h"

#include <fmt/format.h>

#include "sim/qel.h"

namespace korvel::qel_io::qelerr {

std::string Error::Text() const {
  return fmt::format("qel error {}: {}", code_, qel_strerror(static_cast<int>(code_)));
}

base::Error Make(uint32_t code) {
  if (code == 0) return nullptr;
  return base::Error::Make<Error>(code);
}

std::optional<uint32_t> CodeOf(const base::Error& err) {
  if (const auto* e = base::As<Error>(err)) return e->Code();
  return std::nullopt;
}

}  // namespace korvel::qel_io::qelerr
