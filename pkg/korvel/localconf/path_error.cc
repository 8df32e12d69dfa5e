#include "pkg/korvel/localconf/path_error.h"

#include <cerrno>
#include <cstring>

namespace korvel::localconf {

std::string PathError::Text() const {
  char buf[256];
  // GNU strerror_r: returns the message, which may or may not live in buf.
  const char* msg = strerror_r(errnum_, buf, sizeof buf);
  return op_ + " " + path_ + ": " + msg;
}

base::Error NewPathError(std::string op, std::string path, int errnum) {
  return base::Error::Make<PathError>(std::move(op), std::move(path), errnum);
}

bool IsNotExist(const base::Error& err) {
  const auto* pe = base::As<PathError>(err);
  return pe != nullptr && pe->Errno() == ENOENT;
}

}  // namespace korvel::localconf
