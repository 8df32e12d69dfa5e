/*
 * Answers HTTP requests by hand on sockets and poll, with a fresh collection of the registry for
 * each scrape. Serve opens the wake pipe and starts the one task, in which Listen turns the
 * address into a socket, Run waits on pipe and socket together, and Answer reads, checks and
 * answers a connection. A byte that Shutdown writes to the pipe ends Run, which looks at it
 * between connections. Shutdown, which the destructor also runs, joins the task before closing the
 * pipe.
 */
#include "cmd/korvel-monitor/metrics_server.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <prometheus/text_serializer.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>

namespace korvel::korvel_monitor {
namespace {

using Clock = std::chrono::steady_clock;

// What a client gets to send its request and to take the answer.
constexpr auto kClientPatience = std::chrono::seconds(5);
// The longest request head read; a longer one is refused.
constexpr size_t kMaxRequestHead = 8192;

// Never negative, because poll takes a negative timeout as no limit. 1.7 ms left gives 1; a
// deadline already passed gives 0, so poll checks once and returns.
int MillisLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits until fd is ready for events, or the deadline passed (false).
bool Ready(int fd, short events, Clock::time_point deadline) {
  pollfd p{fd, events, 0};
  for (;;) {
    // The timeout is worked out anew each turn, so repeated signals cannot stretch the wait past
    // the deadline.
    int n = ::poll(&p, 1, MillisLeft(deadline));
    if (n < 0 && errno == EINTR) continue;
    // An error or hang-up on fd also counts as ready; the caller's next send or recv then reports
    // it.
    return n == 1;
  }
}

void SendAll(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    if (!Ready(fd, POLLOUT, deadline)) return;
    // MSG_NOSIGNAL makes a departed client an error return instead of a SIGPIPE. One send may take
    // only part of the data, so the loop drops what went out and waits again.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// The body comes last and Content-Length is its size; Answer relies on both when it cuts the body
// off for HEAD.
std::string Response(std::string_view status, std::string_view type, const std::string& body) {
  return "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: " + std::string(type) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         body;
}

// A socket bound to the address and listening, or -1 with errno.
int ListenOn(const sockaddr* addr, socklen_t len, bool dualStack) {
  int fd = ::socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1, off = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Has to come before bind, which fixes whether the socket takes IPv4 clients too.
  if (dualStack) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  if (::bind(fd, addr, len) != 0 || ::listen(fd, 64) != 0) {
    // close may overwrite errno, which Listen reads to explain the failure.
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

}  // namespace

MetricsServer::MetricsServer(std::string address, std::shared_ptr<prometheus::Registry> registry,
                             logging::Entry log, std::function<void(int port)> listeningForTest)
    : address_(std::move(address)),
      registry_(std::move(registry)),
      log_(std::move(log)),
      listening_(std::move(listeningForTest)) {}

MetricsServer::~MetricsServer() { Shutdown(); }

base::Result<int> MetricsServer::Listen() {
  auto fail = [&](const std::string& why) {
    return base::Unexpected(base::Errorf("listen tcp {}: {}", address_, why));
  };
  // The last colon splits, since an IPv6 host has colons of its own: "[::1]:9601" gives host
  // "[::1]" and port "9601", and ":9601" gives an empty host. The brackets come off below because
  // getaddrinfo takes the bare address.
  size_t colon = address_.rfind(':');
  if (colon == std::string::npos) return fail("missing port in address");
  std::string host = address_.substr(0, colon);
  const std::string port = address_.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // Binds the first address the host name gives; -1 with lastErr set when none binds.
  int lastErr = 0;
  auto listenOn = [&](const std::string& h, bool dualStack) {
    addrinfo hints{};
    // AI_NUMERICSERV admits only a port number, so a service name such as "http" fails here.
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (int rc = ::getaddrinfo(h.c_str(), port.c_str(), &hints, &found); rc != 0) {
      lastErr = -rc;
      return -1;
    }
    int fd = -1;
    for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
      fd = ListenOn(a->ai_addr, a->ai_addrlen, dualStack);
      if (fd < 0) lastErr = errno;
    }
    ::freeaddrinfo(found);
    return fd;
  };
  int fd;
  if (host.empty()) {
    // Every interface: IPv6 with IPv4 mapped in; IPv4 alone where the host has no IPv6.
    fd = listenOn("::", true);
    if (fd < 0 && (lastErr == EAFNOSUPPORT || lastErr == EADDRNOTAVAIL || lastErr < 0)) {
      fd = listenOn("0.0.0.0", false);
    }
  } else {
    fd = listenOn(host, false);
  }
  std::string why = lastErr < 0 ? ::gai_strerror(-lastErr) : std::strerror(lastErr);
  // fd decides, not lastErr: an earlier address may have failed before a later one was bound.
  if (fd < 0) return fail(why);
  return fd;
}

void MetricsServer::Serve() {
  // Made before the task starts, so Shutdown can leave its byte even while Listen is still at
  // work; Run then finds it on its first poll.
  if (::pipe2(wake_, O_CLOEXEC) != 0) {
    log_.WithError(base::Errorf("pipe: {}", std::strerror(errno)))
        .Warn("prometheus server listen returned error");
    return;
  }
  // Written here rather than by the task, so that it precedes whatever the entry writes next
  // (a reboot's "rebooting node" is the last record of the log file).
  log_.WithField("prometheus_address", address_).Debug("start prometheus");
  task_ = std::thread([this] {
    auto listener = Listen();
    if (!listener) {
      log_.WithError(listener.error()).Warn("prometheus server listen returned error");
      return;
    }
    // Port 0 lets the kernel choose, so the real port is asked of the socket. It is already
    // listening, so clients that connect during the callback queue up until Run accepts them.
    if (listening_) {
      sockaddr_storage a{};
      socklen_t len = sizeof a;
      ::getsockname(*listener, reinterpret_cast<sockaddr*>(&a), &len);
      int port = a.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port)
                                         : ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
      listening_(port);
    }
    Run(*listener);
    ::close(*listener);
  });
}

void MetricsServer::Run(int listener) {
  for (;;) {
    pollfd p[2] = {{wake_[0], POLLIN, 0}, {listener, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      log_.WithError(base::Errorf("poll: {}", std::strerror(errno)))
          .Warn("prometheus server listen returned error");
      return;
    }
    // Tested before the listener, so waiting clients cannot delay the end. The byte is left
    // unread.
    if (p[0].revents != 0) return;  // Shutdown
    if (p[1].revents == 0) continue;
    int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (conn < 0) continue;  // the client left already, or descriptors ran out for now
    Answer(conn);
    ::close(conn);
  }
}

void MetricsServer::Answer(int conn) {
  // One deadline covers both reading and sending: a client that takes 4 s over its request has
  // about 1 s left to take the answer.
  const auto deadline = Clock::now() + kClientPatience;
  std::string head;
  char buf[1024];
  // A blank line ends the head, with CRLF or bare LF. The whole head is searched each time because
  // the ending may be split between two reads.
  while (head.find("\r\n\r\n") == std::string::npos && head.find("\n\n") == std::string::npos) {
    // Checked before each read, so head never holds more than 8192 + 1024 = 9216 bytes.
    if (head.size() > kMaxRequestHead) {
      SendAll(conn, Response("431 Request Header Fields Too Large", "text/plain", ""), deadline);
      return;
    }
    if (!Ready(conn, POLLIN, deadline)) return;
    ssize_t n = ::recv(conn, buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;
    head.append(buf, static_cast<size_t>(n));
  }
  // "GET /metrics HTTP/1.1": the method, then the target up to a query.
  std::string_view line(head.data(), head.find_first_of("\r\n"));
  size_t sp1 = line.find(' ');
  // A missing first space is passed on as npos, because npos + 1 would wrap to 0 and search from
  // the start. "GET /metrics" without a version has no second space and gets 400.
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) {
    SendAll(conn, Response("400 Bad Request", "text/plain", ""), deadline);
    return;
  }
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  // Without a '?' find gives npos and substr keeps the whole target; "/metrics?x=1" becomes
  // "/metrics".
  target = target.substr(0, target.find('?'));
  if (target != "/metrics") {
    SendAll(conn, Response("404 Not Found", "text/plain", "404 page not found\n"), deadline);
    return;
  }
  if (method != "GET" && method != "HEAD") {
    SendAll(conn, Response("405 Method Not Allowed", "text/plain", ""), deadline);
    return;
  }
  std::string body = prometheus::TextSerializer().Serialize(registry_->Collect());
  std::string resp = Response("200 OK", "text/plain; version=0.0.4; charset=utf-8", body);
  // Content-Length still tells the size a GET would have had.
  if (method == "HEAD") resp.resize(resp.size() - body.size());
  SendAll(conn, resp, deadline);
}

// Can be called again, or without Serve: the descriptors are then -1 and no task is joinable. A
// connection being answered is finished first, so the join may have to wait for its deadline.
void MetricsServer::Shutdown() {
  if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
  if (task_.joinable()) task_.join();
  // Only after the join, since the task polls wake_[0] until it ends.
  for (int& fd : wake_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

}  // namespace korvel::korvel_monitor
