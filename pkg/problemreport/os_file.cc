/*
 * Wraps POSIX descriptor calls so that a failure comes back as an error naming the operation and
 * the path. Open hands a new descriptor to an OSFile, whose Read, Seek and Stat use it until Close
 * sets it to -1. After that Read reports EBADF and a further Close does nothing.
 */
#include "pkg/problemreport/os_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace korvel::problemreport {

base::Error SysError(std::string_view op, std::string_view path, int err) {
  return base::Errorf("{} {}: {}", op, path, std::generic_category().message(err));
}

base::Time LocalTime(const struct timespec& ts) {
  return base::Time::Unix(ts.tv_sec, ts.tv_nsec).Local();
}

base::Result<std::unique_ptr<OSFile>> OSFile::Open(std::string path, int flags, mode_t mode) {
  int fd;
  // A signal can interrupt open before it yields a descriptor, so EINTR means try again.
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::Unexpected(SysError("open", path, errno));
  return std::make_unique<OSFile>(fd, std::move(path));
}

base::Result<size_t> OSFile::Read(std::span<char> buf) {
  if (fd_ < 0) return base::Unexpected(SysError("read", path_, EBADF));
  // Without this, a zero-length read would return 0 and be taken below for the end of the stream.
  if (buf.empty()) return 0;
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return base::Unexpected(base::EndOfStream);
    if (errno != EINTR) return base::Unexpected(SysError("read", path_, errno));
  }
}

base::Result<int64_t> OSFile::Seek(int64_t offset, base::Whence whence) {
  int w = whence == base::Whence::kStart     ? SEEK_SET
          : whence == base::Whence::kCurrent ? SEEK_CUR
                                             : SEEK_END;
  off_t pos = ::lseek(fd_, offset, w);
  if (pos < 0) return base::Unexpected(SysError("seek", path_, errno));
  return static_cast<int64_t>(pos);
}

base::Error OSFile::Close() {
  if (fd_ < 0) return nullptr;
  int rc = ::close(fd_);
  // Makes the destructor's Close harmless after an explicit one, which could otherwise close a
  // reused descriptor number.
  fd_ = -1;
  // The descriptor is gone even when close reports an error; never retry it.
  if (rc != 0 && errno != EINTR) return SysError("close", path_, errno);
  return nullptr;
}

base::Result<struct stat> OSFile::Stat() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return base::Unexpected(SysError("stat", path_, errno));
  return st;
}

}  // namespace korvel::problemreport
