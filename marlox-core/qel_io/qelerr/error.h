// qelerr::Error: a storage-library error code as an error value. Code 0 is success and
// is never made into an error. The text "qel error %d: %s" carries the library's own
// fixed text for the code. Immutable; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "pkg/base/error.h"

namespace korvel::qel_io::qelerr {

class Error : public base::ErrorValue {
 public:
  explicit Error(uint32_t code) : code_(code) {}
  uint32_t Code() const { return code_; }
  std::string Text() const override;

 private:
  const uint32_t code_;
};

// The error of a code; null for 0.
base::Error Make(uint32_t code);
// The code of the first qelerr::Error in err's cause tree.
std::optional<uint32_t> CodeOf(const base::Error& err);

}  // namespace korvel::qel_io::qelerr
