#include "pkg/base/os_error.h"

#include <string.h>

namespace korvel::base {

std::string OSError::Text() const {
  const char* d = ::strerrordesc_np(code_);
  return d != nullptr ? op_ + ": " + d : op_ + ": errno " + std::to_string(code_);
}

Error NewOSError(std::string op, int code) { return Error::Make<OSError>(std::move(op), code); }

}  // namespace korvel::base
