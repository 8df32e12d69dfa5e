// The coded refusal of an outbox request. Callers that act on the reason (the master's log,
// the tool's exit codes) find it with base::As<outbox::Error> and read Code(); every other
// refusal of the request rules is a plain error carrying only its text.
// Immutable values; thread-safe.
#pragma once

#include <string>

#include "pkg/base/error.h"

namespace korvel::outbox {

using ErrorCode = int;

inline constexpr ErrorCode kNodeNotRegistered = 1;
inline constexpr ErrorCode kNodeAlreadyRegistered = 2;
inline constexpr ErrorCode kUnexpectedNodeState = 3;
inline constexpr ErrorCode kResourceNotRegistered = 4;
inline constexpr ErrorCode kResourceAlreadyRegistered = 5;
// A node announces too few capabilities, or a request uses (or omits) a feature against the
// cluster's capabilities.
inline constexpr ErrorCode kCapabilityConflict = 6;

class Error : public base::ErrorValue {
 public:
  Error(std::string s, ErrorCode c) : s_(std::move(s)), c_(c) {}

  std::string Text() const override { return s_; }
  ErrorCode Code() const { return c_; }

 private:
  std::string s_;
  ErrorCode c_;
};

// An error value holding an outbox::Error.
base::Error NewError(ErrorCode code, std::string text);

}  // namespace korvel::outbox
