// Pipes to and from child processes. Fd owns one descriptor. NewPipe makes both ends
// close-on-exec, so a child started by another task never inherits them by accident; the
// process runner gives a child its end explicitly. PipeReader is the parent's reading end:
// one task reads while any other task may Close it, which wakes a blocked Read (a plain
// close(2) would not, and could let a new file reuse the number under the read).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "pkg/base/error.h"
#include "pkg/base/stream.h"

namespace korvel::base {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.Release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) Reset(o.Release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }

  int Get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

struct PipeFds {
  Fd read;
  Fd write;
};

// A pipe with both ends close-on-exec.
Result<PipeFds> NewPipe();

// The error of a Read on a closed PipeReader ("file already closed"); Is() finds it.
extern const Error ErrFileClosed;

class PipeReader : public ReadCloser {
 public:
  // Takes the reading end of a pipe.
  static Result<std::shared_ptr<PipeReader>> New(Fd read_end);
  ~PipeReader() override;

  // Safe against a concurrent Close; EndOfStream once every writer has closed its end;
  // after Close it fails with ErrFileClosed.
  Result<size_t> Read(std::span<char> buf) override;
  // Idempotent, from any task; never fails. Writers of the pipe see it closed once no Read
  // uses the descriptor any more.
  Error Close() override;

 private:
  PipeReader(int fd, int wake_fd) : fd_(fd), wake_fd_(wake_fd) {}
  void ReleaseLocked();

  std::atomic<bool> closed_{false};
  // mu_ guards the members below.
  std::mutex mu_;
  int fd_;          // non-blocking; -1 once released
  int wake_fd_;     // eventfd, readable once closed; -1 once released
  int active_ = 0;  // Reads using fd_ and wake_fd_
};

}  // namespace korvel::base
