/*
 * Implements pipes and a reading end that can be closed while a Read is blocked. Read counts
 * itself in active_ under mu_, then works on copies of the descriptors without the lock. Close
 * sets closed_ and either releases the descriptors at once or signals the eventfd, leaving the
 * release to the last Read.
 */
#include "pkg/base/pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "pkg/base/os_error.h"

namespace korvel::base {

const Error ErrFileClosed = New("file already closed");

void Fd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<PipeFds> NewPipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Unexpected(NewOSError("pipe", errno));
  return PipeFds{Fd(fds[0]), Fd(fds[1])};
}

Result<std::shared_ptr<PipeReader>> PipeReader::New(Fd read_end) {
  int fl = ::fcntl(read_end.Get(), F_GETFL);
  // Non-blocking, so that Read waits in poll, where the eventfd can wake it too, and not in read.
  if (fl < 0 || ::fcntl(read_end.Get(), F_SETFL, fl | O_NONBLOCK) != 0) {
    return Unexpected(NewOSError("fcntl", errno));
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return Unexpected(NewOSError("eventfd", errno));
  return std::shared_ptr<PipeReader>(new PipeReader(read_end.Release(), wake));
}

PipeReader::~PipeReader() {
  std::lock_guard<std::mutex> l(mu_);
  ReleaseLocked();
}

void PipeReader::ReleaseLocked() {
  if (fd_ >= 0) ::close(fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
  // Marks both as released, so the destructor after a Close closes nothing twice.
  fd_ = wake_fd_ = -1;
}

Error PipeReader::Close() {
  std::lock_guard<std::mutex> l(mu_);
  if (closed_.exchange(true)) return nullptr;
  if (active_ == 0) {
    ReleaseLocked();
    return nullptr;
  }
  uint64_t one = 1;  // stays readable: every Read polling on it wakes
  (void)!::write(wake_fd_, &one, sizeof one);
  return nullptr;
}

Result<size_t> PipeReader::Read(std::span<char> buf) {
  if (buf.empty()) return 0;
  int fd, wake;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return Unexpected(Wrap(ErrFileClosed, "read pipe: file already closed"));
    fd = fd_;
    wake = wake_fd_;
    // While this count is above zero Close leaves both descriptors open, so the copies stay valid
    // outside the lock.
    ++active_;
  }
  Result<size_t> r;
  for (;;) {
    if (closed_) {
      r = Unexpected(Wrap(ErrFileClosed, "read pipe: file already closed"));
      break;
    }
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n > 0) {
      r = static_cast<size_t>(n);
      break;
    }
    if (n == 0) {
      r = Unexpected(EndOfStream);
      break;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      r = Unexpected(NewOSError("read pipe", errno));
      break;
    }
    // A Close after the check above still ends this wait, as the eventfd is already readable; the
    // loop then sees closed_.
    pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) {
      r = Unexpected(NewOSError("poll pipe", errno));
      break;
    }
  }
  std::lock_guard<std::mutex> l(mu_);
  if (--active_ == 0 && closed_) ReleaseLocked();
  return r;
}

}  // namespace korvel::base
