#include "sim/frame.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sim/internal.h"
#include "sim/wire.h"

namespace korvel::sim {

std::string ControlFrame(uint32_t type, uint64_t word) {
  std::string b(kControlFrame, '\0');
  Store32(b, 0, kControlFrame);
  Store32(b, 4, type);
  Store64(b, kFrameWordAt, word);
  return b;
}

bool WriteAll(int fd, const void* p, size_t n) {
  const auto* c = static_cast<const char*>(p);
  while (n > 0) {
    // MSG_NOSIGNAL turns a closed peer into a false return; a plain write would raise SIGPIPE.
    ssize_t w = send(fd, c, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    c += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool ReadAll(int fd, void* p, size_t n) {
  auto* c = static_cast<char*>(p);
  while (n > 0) {
    ssize_t r = read(fd, c, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    c += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool ReadFrame(int fd, uint32_t min_len, std::string& out) {
  uint8_t head[8];
  if (!ReadAll(fd, head, sizeof(head))) return false;
  uint32_t len = Load32(head);
  // Checked before the allocation; a len below 8 would also make the subtraction below wrap round.
  if (len < min_len || len < sizeof(head) || len > kMaxFrame) return false;
  out.assign(len, '\0');
  std::memcpy(out.data(), head, sizeof(head));
  return ReadAll(fd, out.data() + sizeof(head), len - sizeof(head));
}

bool ToSockaddr(const std::string& t, sockaddr_storage& ss, socklen_t& len) {
  auto hp = SplitHostPort(t);
  if (!hp) return false;
  std::memset(&ss, 0, sizeof(ss));
  if (hp->v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(hp->port);
    len = sizeof(*a);
    return inet_pton(AF_INET6, hp->host.c_str(), &a->sin6_addr) == 1;
  }
  auto* a = reinterpret_cast<sockaddr_in*>(&ss);
  a->sin_family = AF_INET;
  a->sin_port = htons(hp->port);
  len = sizeof(*a);
  return inet_pton(AF_INET, hp->host.c_str(), &a->sin_addr) == 1;
}

std::string FormatSockaddr(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof(host));
    return fmt::format("[{}]:{}", host, ntohs(a->sin6_port));
  }
  const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
  inet_ntop(AF_INET, &a->sin_addr, host, sizeof(host));
  return fmt::format("{}:{}", host, ntohs(a->sin_port));
}

}  // namespace korvel::sim
