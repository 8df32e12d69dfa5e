// OSFile: an open file descriptor as a readable, seekable, closable stream, plus the
// system-error text that every file operation of this package reports ("open PATH: ...").
// The object owns its descriptor and closes it when closed or destroyed. One task at a time.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/base/stream.h"
#include "pkg/base/time.h"

namespace korvel::problemreport {

// "op path: reason" for the errno value err.
base::Error SysError(std::string_view op, std::string_view path, int err);

// A stat time as an instant shown in the local zone.
base::Time LocalTime(const struct timespec& ts);

class OSFile : public base::ReadCloser, public base::Seeker {
 public:
  OSFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~OSFile() override { Close(); }
  OSFile(const OSFile&) = delete;
  OSFile& operator=(const OSFile&) = delete;

  // open(2) with O_CLOEXEC added.
  static base::Result<std::unique_ptr<OSFile>> Open(std::string path, int flags, mode_t mode = 0);

  base::Result<size_t> Read(std::span<char> buf) override;
  base::Result<int64_t> Seek(int64_t offset, base::Whence whence) override;
  base::Error Close() override;
  base::Result<struct stat> Stat() const;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

 private:
  int fd_;
  std::string path_;
};

}  // namespace korvel::problemreport
