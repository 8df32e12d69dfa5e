#include "pkg/korvel/monitor/notify_ready.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace korvel::monitor {

// The service manager's notification protocol is one datagram on the AF_UNIX socket that
// NOTIFY_SOCKET names (a leading '@' names an abstract one). Written here rather than
// through libsystemd, which would map libgcrypt, lz4, lzma and libcap into the daemon's
// locked memory for this one datagram.
base::Error notifyReady(const logging::Entry& log) {
  const char* sock = std::getenv("NOTIFY_SOCKET");
  if (sock == nullptr || *sock == '\0') {
    log.Error("systemd notification is not supported");
    return nullptr;
  }
  auto failed = [&](int e) {
    base::Error err = base::New(std::strerror(e));
    log.WithError(err).Error("failed to send notification to systemd");
    return err;
  };
  const std::string_view path(sock);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path[0] != '/' && path[0] != '@') return failed(EAFNOSUPPORT);
  if (path.size() >= sizeof addr.sun_path) return failed(EINVAL);
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (path[0] == '@') addr.sun_path[0] = '\0';
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());

  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failed(errno);
  static constexpr std::string_view kReady = "READY=1";
  ssize_t n = ::sendto(fd, kReady.data(), kReady.size(), MSG_NOSIGNAL,
                       reinterpret_cast<const sockaddr*>(&addr), len);
  const int e = errno;
  ::close(fd);
  if (n < 0) return failed(e);
  return nullptr;
}

}  // namespace korvel::monitor
