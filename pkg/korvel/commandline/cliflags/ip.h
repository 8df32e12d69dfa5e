// An IP address as the tool's flags take it: what an IPv4 or IPv6 text parser accepts, kept
// in the 16-byte form so that an IPv4 address and its IPv4-in-IPv6 form are equal. A plain
// value.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::commandline::cliflags {

class IP {
 public:
  // Absent when s is neither an IPv4 nor an IPv6 address.
  static std::optional<IP> Parse(std::string_view s);
  // Dotted form for IPv4 (also when written in IPv4-in-IPv6 form), else the IPv6 form.
  std::string Text() const;
  friend bool operator==(const IP&, const IP&) = default;

 private:
  std::array<uint8_t, 16> b_{};
};

}  // namespace korvel::commandline::cliflags
