/*
 * Switches the library's profiler, passing the flag as 1 or 0.
 */
#include "marlox-core/qel_io/profiler/profiler.h"

#include "sim/qel.h"

namespace korvel::qel_io::profiler {

void Enable(bool on) { qel_profile_enable(on ? 1 : 0); }

}  // namespace korvel::qel_io::profiler
