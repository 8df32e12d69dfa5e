// The switch of the storage library's profiler. Thread-safe.
#pragma once

namespace korvel::qel_io::profiler {

void Enable(bool on);

}  // namespace korvel::qel_io::profiler
