// Where the viewer's lines go: the tool's standard output, or a terminal pager started with
// its input on a pipe and the tool's standard output and error. One task writes; Close (or
// destruction) ends it: for a pager, closes its input, then waits until the user has left it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace korvel::logtool {

class Output {
 public:
  virtual ~Output() = default;
  // Writes all of data; a reader that has gone shows as an OSError with EPIPE.
  virtual base::Error Write(std::string_view data) = 0;
  virtual void Close() = 0;
};

// Writes to fd, which stays open.
std::unique_ptr<Output> NewFdOutput(int fd);

// The pager named by PAGER in env (taken whole, searched for on PATH when it holds no
// slash), else "/usr/bin/less"; it gets env plus "LESS=FRX" when env has no LESS. Errors
// carry the tool's texts ("failed to start terminal pager: ...").
base::Result<std::unique_ptr<Output>> NewPager(const std::vector<std::string>& env, int stdout_fd,
                                               int stderr_fd);

// The value of name in env, or nothing when it is not set.
std::optional<std::string> Getenv(const std::vector<std::string>& env, std::string_view name);

// True when the terminal-attributes query on fd succeeds.
bool IsTerminal(int fd);

}  // namespace korvel::logtool
