/*
 * Runs notifyReady against a listening socket, no socket name and a dead path, checking both the
 * returned error and the log. The socket name is a process-wide environment variable, so each test
 * sets it for itself before the call.
 */
#include "pkg/korvel/monitor/notify_ready.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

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
  // The variable is set, so this is a failed send rather than a missing manager, and must return
  // an error.
  setenv("NOTIFY_SOCKET", (dir.path() + "/nobody-listens").c_str(), 1);
  logging::CaptureForTest cap;
  EXPECT_TRUE(notifyReady(logging::Entry()));
  auto recs = cap.Find("failed to send notification to systemd");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_NE(recs[0].Find("error"), nullptr);
}

}  // namespace
}  // namespace korvel::monitor
