// Error: the failure of a hook script that ran and ended unsuccessfully (a non-zero exit
// or a signal), with its process state for callers that look at it (As<Error>). Immutable.
#pragma once

#include <string>

#include "pkg/base/error.h"
#include "pkg/base/process.h"

namespace korvel::scripting {

class Error : public base::ErrorValue {
 public:
  Error(std::string s, base::ProcessState p) : s_(std::move(s)), p_(p) {}
  std::string Text() const override { return s_; }
  base::ProcessState ProcessState() const { return p_; }

 private:
  std::string s_;
  base::ProcessState p_;
};

}  // namespace korvel::scripting
