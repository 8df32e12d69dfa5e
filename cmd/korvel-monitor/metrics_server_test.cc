#include "cmd/korvel-monitor/metrics_server.h"

#include <gtest/gtest.h>

namespace korvel::korvel_monitor {
namespace {

TEST(ListenAddressTest, AddressWithoutHostListensEverywhere) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {":9601", "0.0.0.0:9601"},
      {"127.0.0.1:9601", "127.0.0.1:9601"},
      {"[::1]:9601", "[::1]:9601"},
  };
  for (const auto& c : cases) EXPECT_EQ(ListenAddress(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace korvel::korvel_monitor
