/*
 * Runs the server on real loopback sockets and checks its answers and its log records. Each server
 * binds port 0 and passes the port it got to a callback, which the first test uses to connect and
 * the second to prove that nothing was bound. Request is the client of the first test, and
 * HostHasIPv6 lets that test adapt to hosts without an IPv6 loopback.
 */
#include "cmd/korvel-monitor/metrics_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <prometheus/gauge.h>
#include <sys/socket.h>
#include <unistd.h>

#include "pkg/base/chan.h"
#include "pkg/base/context.h"
#include "pkg/logging/capture.h"
#include "pkg/logging/component.h"

namespace korvel::korvel_monitor {
namespace {

// The answer to one request over loopback of the family, or "" when none connects.
std::string Request(int family, int port, const std::string& request) {
  int s = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return "";
  // Bounds each read, so a server that never answers or closes makes the test fail rather than
  // hang.
  timeval patience{60, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  sockaddr_storage a{};
  socklen_t len;
  if (family == AF_INET6) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(port);
    a6->sin6_addr = in6addr_loopback;
    len = sizeof *a6;
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
    a4->sin_family = AF_INET;
    a4->sin_port = htons(port);
    a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a4;
  }
  std::string resp;
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), len) == 0) {
    (void)!::write(s, request.data(), request.size());
    char buf[4096];
    // Reads until the server closes the connection, which it does after each answer, so
    // Content-Length need not be parsed.
    for (ssize_t n; (n = ::read(s, buf, sizeof buf)) > 0;) resp.append(buf, n);
  }
  ::close(s);
  return resp;
}

// Binds as well as opens a socket, because a host may support the family and still have no ::1
// address.
bool HostHasIPv6() {
  int s = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

TEST(MetricsServerTest, ServesTheRegistryOnTheAddressFamilies) {
  const bool ipv6 = HostHasIPv6();
  struct Case {
    const char* address;
    bool v4;
    bool v6;
  } cases[] = {
      {":0", true, ipv6},  // every interface, both families
      {"127.0.0.1:0", true, false},
      {"[::1]:0", false, true},
  };
  const std::string get = "GET /metrics HTTP/1.1\r\nHost: localhost\r\n\r\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    // Only the address that needs IPv6 is skipped; ":0" still runs and is then checked over IPv4
    // alone.
    if (!ipv6 && c.v6 && !c.v4) continue;  // no IPv6 loopback to bind
    auto registry = std::make_shared<prometheus::Registry>();
    prometheus::BuildGauge().Name("korvel_test_series").Register(*registry).Add({}).Set(1);
    // Declared before the server, so it outlives the task that sends to it. Its one slot holds the
    // port even if the task gets there before Recv.
    base::Chan<int> port(1);
    MetricsServer server(c.address, registry, logging::Entry(), [&](int p) { port.TrySend(p); });
    server.Serve();
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::minutes(1));
    auto p = port.Recv(ctx);
    ASSERT_TRUE(p);
    for (auto [family, want] : {std::pair{AF_INET, c.v4}, std::pair{AF_INET6, c.v6}}) {
      if (family == AF_INET6 && !ipv6) continue;
      std::string resp = Request(family, *p, get);
      // Where no answer is wanted, the refused connection gives "", in which find returns npos and
      // not 0.
      EXPECT_EQ(resp.find("HTTP/1.1 200 OK\r\n") == 0, want) << family << ": " << resp;
      if (want) {
        // The leading newline ties the match to the start of a sample line, so the "# TYPE" line
        // for the same name does not satisfy it.
        EXPECT_NE(resp.find("\nkorvel_test_series 1\n"), std::string::npos) << resp;
      }
    }
    // Uses a family the address serves, hence IPv6 for "[::1]:0".
    EXPECT_EQ(Request(c.v4 ? AF_INET : AF_INET6, *p, "GET /other HTTP/1.0\r\n\r\n")
                  .rfind("HTTP/1.1 404 Not Found\r\n", 0),
              0u);
    server.Shutdown();
  }
}

// The first address fails for want of a colon, the second because its host is no valid IPv4
// address.
TEST(MetricsServerTest, AnAddressThatCannotBeBoundIsAWarning) {
  logging::CaptureForTest cap;
  for (const char* address : {"nonsense", "256.0.0.1:0"}) {
    SCOPED_TRACE(address);
    MetricsServer server(address, std::make_shared<prometheus::Registry>(),
                         logging::NewComponent("korvel_monitor", &cap),
                         [](int) { ADD_FAILURE() << "listening"; });
    server.Serve();
    // Joins the task, so its warning is captured before Find looks for it.
    server.Shutdown();
  }
  auto recs = cap.Find("prometheus server listen returned error");
  ASSERT_EQ(recs.size(), 2u);
  // Only the first text is compared in full, since it is made entirely by Listen; the second ends
  // in a system message.
  EXPECT_EQ(recs[0].Find("error")->Text(), "listen tcp nonsense: missing port in address");
}

}  // namespace
}  // namespace korvel::korvel_monitor
