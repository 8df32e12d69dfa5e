/*
 * Sets two process-wide glibc defaults, the stack size of threads created later and the cap on
 * malloc arenas, each through its own call and with no state shared between them.
 */
#include "cmd/korvel-monitor/thread_stacks.h"

#include <malloc.h>
#include <pthread.h>

#include <cstring>

namespace korvel::korvel_monitor {

base::Error SetDefaultThreadStack(std::size_t size) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  // Sanitizer runtimes need larger stacks and refuse a changed default; they never lock.
  (void)size;
  return nullptr;
#endif
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) {
    return base::Errorf("pthread_attr_init: {}", std::strerror(rc));
  }
  int rc = pthread_attr_setstacksize(&attr, size);
  if (rc == 0) rc = pthread_setattr_default_np(&attr);
  // Runs after a failure too; rc keeps the first error, since pthread calls return their code
  // instead of setting errno.
  pthread_attr_destroy(&attr);
  if (rc != 0) return base::Errorf("set default thread stack size: {}", std::strerror(rc));
  return nullptr;
}

void BoundMallocArenas(int arenas) { ::mallopt(M_ARENA_MAX, arenas); }

}  // namespace korvel::korvel_monitor
