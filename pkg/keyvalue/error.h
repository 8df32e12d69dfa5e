// keyvalue::Error: a store error after which the client must be rebuilt. Backends wrap the
// storage library's restart codes in it; every other store error reaches callers
// unchanged. Callers find it with base::As<keyvalue::Error>(err) and ask NeedsRestart().
// Immutable once made; thread-safe.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "pkg/base/error.h"

namespace korvel::keyvalue {

class Error : public base::ErrorValue {
 public:
  Error(base::Error orig, bool restart) : orig_(std::move(orig)), restart_(restart) {}

  // The text of the underlying error.
  std::string Text() const override { return orig_.Text(); }
  std::vector<base::Error> Causes() const override { return {orig_}; }

  const base::Error& OriginalError() const { return orig_; }
  bool NeedsRestart() const { return restart_; }

 private:
  base::Error orig_;
  bool restart_;
};

// An Error with the restart flag set, wrapping orig.
base::Error NewRestartError(base::Error orig);

}  // namespace korvel::keyvalue
