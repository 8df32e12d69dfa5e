/*
 * Converts addresses between text and 16 bytes with inet_pton and inet_ntop. IPv4 is stored behind
 * kV4Prefix, and Text picks the printed form by that same prefix.
 */
#include "pkg/korvel/commandline/cliflags/ip.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace korvel::commandline::cliflags {
namespace {

constexpr uint8_t kV4Prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

std::optional<IP> IP::Parse(std::string_view s) {
  // inet_pton needs a terminating null, which a string_view does not promise.
  std::string text(s);
  IP ip;
  in_addr v4;
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    std::copy(std::begin(kV4Prefix), std::end(kV4Prefix), ip.b_.begin());
    std::memcpy(ip.b_.data() + 12, &v4, 4);
    return ip;
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    std::memcpy(ip.b_.data(), &v6, 16);
    return ip;
  }
  return std::nullopt;
}

std::string IP::Text() const {
  char buf[INET6_ADDRSTRLEN];
  if (std::equal(std::begin(kV4Prefix), std::end(kV4Prefix), b_.begin())) {
    inet_ntop(AF_INET, b_.data() + 12, buf, sizeof buf);
  } else {
    inet_ntop(AF_INET6, b_.data(), buf, sizeof buf);
  }
  return buf;
}

}  // namespace korvel::commandline::cliflags
