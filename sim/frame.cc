/*
 * Builds fixed-size control frames and moves whole buffers over a socket, looping over partial
 * transfers and interrupted calls. ReadFrame uses ReadAll twice, first for the 8-byte head and
 * then for the rest.
 */
#include "sim/frame.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

}  // namespace korvel::sim
