// Registry: where finished problem-report archives are uploaded. The store calls Push once
// per finalised archive, with the archive's bytes from their start, while the archive
// still has its unfinished name. Implementations say for themselves which threads may call
// them; the store calls from the task that finalises a report.
#pragma once

#include <string>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/stream.h"

namespace korvel::problemreport {

class Registry {
 public:
  virtual ~Registry() = default;
  // Uploads the archive; returns the id under which the receiver filed it.
  virtual base::Result<std::string> Push(const base::Context& ctx, base::Reader& archive) = 0;
};

}  // namespace korvel::problemreport
