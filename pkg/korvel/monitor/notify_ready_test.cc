#include "pkg/korvel/monitor/notify_ready.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <string>

#include "pkg/korvel/monitor/agent_test_util.h"
#include "pkg/logging/capture.h"

namespace korvel::monitor {
namespace {

TEST(NotifyReadyTest, SendsReadyDatagram) {
  TempDir dir;
  NotifySocket sock(dir.path() + "/notify");
  setenv("NOTIFY_SOCKET", sock.path().c_str(), 1);
  logging::CaptureForTest cap;
  EXPECT_FALSE(notifyReady(logging::Entry()));
  EXPECT_EQ(sock.Receive(), "READY=1");
  EXPECT_FALSE(cap.Has("systemd notification is not supported"));
}

TEST(NotifyReadyTest, AbstractSocket) {
  // "@name" names the abstract socket "\0name", its length without trailing zeros.
  const std::string name = "korvel-notify-" + std::to_string(::getpid());
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path + 1, name.data(), name.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
            0);
  setenv("NOTIFY_SOCKET", ("@" + name).c_str(), 1);
  EXPECT_FALSE(notifyReady(logging::Entry()));
  char buf[64];
  ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "READY=1");
  ::close(fd);
}

TEST(NotifyReadyTest, WithoutServiceManager) {
  // The cast gives both list elements the same type; a bare nullptr would not compile here.
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    if (value) {
      setenv("NOTIFY_SOCKET", value, 1);
    } else {
      unsetenv("NOTIFY_SOCKET");
    }
    // A new capture per round keeps the count of one record tied to this value.
    logging::CaptureForTest cap;
    EXPECT_FALSE(notifyReady(logging::Entry())) << (value ? "empty" : "unset");
    auto recs = cap.Find("systemd notification is not supported");
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].level, logging::Level::Error);
  }
}

TEST(NotifyReadyTest, SendFailureIsReported) {
  TempDir dir;
  for (const std::string& value : {dir.path() + "/nobody-listens", std::string("relative/path"),
                                   "/" + std::string(200, 'x')}) {
    setenv("NOTIFY_SOCKET", value.c_str(), 1);
    logging::CaptureForTest cap;
    EXPECT_TRUE(notifyReady(logging::Entry())) << value;
    auto recs = cap.Find("failed to send notification to systemd");
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_NE(recs[0].Find("error"), nullptr);
  }
}

}  // namespace
}  // namespace korvel::monitor
