/*
 * Turns failed system calls into OSErrors and reads whole files with plain descriptors.
 */
#include "pkg/base/os_error.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <string.h>

namespace korvel::base {

std::string OSError::Text() const {
  const char* d = ::strerrordesc_np(code_);
  // A code the C library doesn't know has no description, so its number is shown instead.
  return d != nullptr ? op_ + ": " + d : op_ + ": errno " + std::to_string(code_);
}

Error NewOSError(std::string op, int code) { return Error::Make<OSError>(std::move(op), code); }


Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Saved first, since building the message may change errno.
    const int code = errno;
    return Unexpected(NewOSError("open " + path, code));
  }
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal interrupted the read before any data arrived, so it is simply retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int code = errno;
      auto err = NewOSError("read " + path, code);
      ::close(fd);
      return Unexpected(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace korvel::base
