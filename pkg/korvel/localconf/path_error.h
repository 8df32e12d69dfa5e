// PathError: a failed file-system operation on a path, with the system's error number so
// that callers can tell a missing file apart (IsNotExist). Immutable; thread-safe.
#pragma once

#include <string>
#include <utility>

#include "pkg/base/error.h"

namespace korvel::localconf {

class PathError : public base::ErrorValue {
 public:
  PathError(std::string op, std::string path, int errnum)
      : op_(std::move(op)), path_(std::move(path)), errnum_(errnum) {}

  // "<op> <path>: <system message>".
  std::string Text() const override;
  const std::string& Op() const { return op_; }
  const std::string& Path() const { return path_; }
  int Errno() const { return errnum_; }

 private:
  std::string op_;
  std::string path_;
  int errnum_;
};

base::Error NewPathError(std::string op, std::string path, int errnum);

// True when err is a PathError for a file or directory that does not exist.
bool IsNotExist(const base::Error& err);

}  // namespace korvel::localconf
