/*
 * Wraps one qel_process, allocated by New and held until Free or Terminate gives it up and nulls
 * the pointer, so the destructor frees only what is still held. Start, Stop and Wait pass that
 * pointer straight to the library and need it to be set.
 */
#include "marlox-core/qel_io/event_loop/evt_loop.h"

#include <pthread.h>

#include <string>

namespace korvel::qel_io::event_loop {

std::unique_ptr<EvtLoop> EvtLoop::New() {
  qel_check_build_version("unknown");
  qel_process* p = nullptr;
  if (qel_process_alloc_(&p) != 0) return nullptr;
  return std::unique_ptr<EvtLoop>(new EvtLoop(p));
}

EvtLoop::~EvtLoop() {
  if (proc_) Free();
}

bool EvtLoop::Start(std::string_view name) {
  // The copy supplies the terminating null that a string_view need not have.
  std::string n(name);
  return qel_process_start(proc_, n.c_str()) == 0;
}

void EvtLoop::Stop() { qel_process_terminate(proc_); }

void EvtLoop::Wait() { qel_process_wait(proc_); }

void EvtLoop::Free() {
  qel_process_fini(proc_);
  __qel_free(proc_);
  proc_ = nullptr;
}

void EvtLoop::Terminate() {
  qel_process_free(proc_);
  proc_ = nullptr;
}

bool EvtLoop::IsRunning() const {
  if (!proc_) return false;
  return __atomic_load_n(&proc_->loop_enter, __ATOMIC_ACQUIRE) != 0;
}

void EvtLoop::SetStackSize(size_t n) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, n);
  qel_process_set_thread_attr(proc_, &attr);
  pthread_attr_destroy(&attr);
}

}  // namespace korvel::qel_io::event_loop
