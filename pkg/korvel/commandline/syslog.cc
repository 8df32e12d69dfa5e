/*
 * Sends log records as frames over a Unix socket. Dial settles on the first path and socket type
 * that connect, and the writer keeps both for later reconnects. Write builds a frame and passes it
 * to Send. fd_ holds the connection state between calls: at -1 there is none and the next Send
 * connects first, so a writer can recover after a failed Write.
 */
#include "pkg/korvel/commandline/syslog.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "pkg/base/os_error.h"

namespace korvel::commandline {

base::Result<std::unique_ptr<SyslogWriter>> SyslogWriter::Dial(
    const std::vector<std::string>& paths, std::string tag, int facility) {
  base::Error last = base::New("no system log socket configured");
  for (const auto& p : paths) {
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
      std::unique_ptr<SyslogWriter> w(new SyslogWriter(p, type, tag, facility));
      last = w->Connect();
      if (!last) return w;
    }
  }
  return base::Unexpected(last);
}

SyslogWriter::~SyslogWriter() {
  if (fd_ >= 0) ::close(fd_);
}

base::Error SyslogWriter::Connect() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path_.size() >= sizeof addr.sun_path) return base::New("socket path too long: " + path_);
  std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
  int fd = ::socket(AF_UNIX, type_ | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::NewOSError("socket", errno);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // close may change errno, so the reason of the failed connect is saved first.
    int e = errno;
    ::close(fd);
    return base::NewOSError("dial " + path_, e);
  }
  fd_ = fd;
  return nullptr;
}

base::Error SyslogWriter::Send(const std::string& frame) {
  if (fd_ < 0) {
    if (auto e = Connect()) return e;
  }
  size_t off = 0;
  while (off < frame.size()) {
    // With MSG_NOSIGNAL a peer that has closed its end gives an error here, which Write answers
    // with a reconnect, instead of a SIGPIPE that would by default end the process.
    ssize_t n = ::send(fd_, frame.data() + off, frame.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::NewOSError("write " + path_, errno);
    if (type_ == SOCK_DGRAM) break;  // a datagram goes whole or not at all
    off += static_cast<size_t>(n);
  }
  return nullptr;
}

base::Error SyslogWriter::Write(Severity s, std::string_view text) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  char stamp[32];
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &tm);
  // The priority is the facility shifted by three bits with the severity in the low bits:
  // kFacilityUser (1) and Err (3) give 8 | 3 = 11, so the frame starts with "<11>".
  std::string frame = "<" + std::to_string(facility_ << 3 | static_cast<int>(s)) + ">" + stamp +
                      " " + tag_ + "[" + std::to_string(::getpid()) + "]: ";
  frame += text;
  // A stream keeps no borders between records, so a newline ends each one; a datagram is a record
  // by itself.
  if (type_ == SOCK_STREAM) frame += '\n';
  // A null error means the frame went out. The second try sends the whole frame again, on a new
  // connection.
  if (!Send(frame)) return nullptr;
  if (auto e = Connect()) return e;
  return Send(frame);
}

}  // namespace korvel::commandline
