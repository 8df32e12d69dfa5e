/*
 * Keeps a marker file whose mere presence is the information: Exists only looks for it, and Update
 * creates the directory and the file when they are missing, returning the first system call
 * failure as an error.
 */
#include "pkg/korvel/monitor/boot_marker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pkg/logging/logger.h"

namespace korvel::monitor {
namespace {
base::Error OSError(const char* op, const std::string& path, int err) {
  return base::Errorf("{} {}: {}", op, path, std::strerror(err));
}
}  // namespace

base::Result<bool> pathExists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return base::Unexpected(OSError("stat", path, errno));
}

base::Result<bool> rbt::Exists() { return pathExists(path_); }

base::Error rbt::Update() {
  auto dir = pathExists(dir_);
  if (!dir) return dir.error();
  if (!*dir) {
    int rc;
    do {
      rc = ::mkdir(dir_.c_str(), 0700);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return OSError("mkdir", dir_, errno);
  }
  auto marker = pathExists(path_);
  if (!marker) return marker.error();
  // An existing marker is left untouched, so a repeated Update neither opens the file nor logs the
  // message again.
  if (*marker) return nullptr;
  int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return OSError("open", path_, errno);
  // Logged only when this call opened the marker itself.
  logging::Entry().Info("updated node boot timestamp");
  if (::close(fd) != 0) return OSError("close", path_, errno);
  return nullptr;
}

}  // namespace korvel::monitor
