// OSError: a failed system call as an error value, "<operation>: <description>", keeping
// the errno so that callers can tell causes apart (As<OSError>). The description is the C
// library's English text for the code, whatever the locale. Thread-safe.
#pragma once

#include <string>

#include "pkg/base/error.h"

namespace korvel::base {

class OSError : public ErrorValue {
 public:
  OSError(std::string op, int code) : op_(std::move(op)), code_(code) {}
  std::string Text() const override;
  int Code() const { return code_; }

 private:
  std::string op_;
  int code_;
};

// An OSError for op ("open /etc/x", "pipe") and the errno code.
Error NewOSError(std::string op, int code);

// The whole content of a file; failures are OSErrors naming "open <path>" or "read <path>".
Result<std::string> ReadFile(const std::string& path);

}  // namespace korvel::base
