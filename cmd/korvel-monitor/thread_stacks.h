// The stack size every thread of the daemon gets unless it asks for its own. The daemon
// locks all its memory, and a locked thread stack is resident in full, so the platform's
// 8 MiB default would pin megabytes per thread. The size covers the deepest library code a
// daemon thread runs (RE2 compilation, archive writing, TLS handshakes, JSON parsing) twice
// over: the problem-report, upload (TLS included), store and monitor tests all pass with
// 128 KiB stacks (`ulimit -s 128`), and the running daemon touches 36 KiB at most
// (bench/resident_bench). glibc puts a guard page below each stack.
// Call once from main before any thread starts; threads that libraries create without an
// explicit size get it too. Sanitizer builds keep the platform's default.
#pragma once

#include <cstddef>

#include "pkg/base/error.h"

namespace korvel::korvel_monitor {

inline constexpr std::size_t kThreadStackSize = 256 * 1024;

base::Error SetDefaultThreadStack(std::size_t size = kThreadStackSize);

// glibc's malloc gives threads that contend for the heap arenas of their own, up to eight per
// processor, and with memory locked each arena's pages stay resident whether used or not.
// The daemon's threads mostly wait; two arenas serve them. Call from main before any thread
// starts, beside SetDefaultThreadStack.
inline constexpr int kMallocArenas = 2;
void BoundMallocArenas(int arenas = kMallocArenas);

}  // namespace korvel::korvel_monitor
