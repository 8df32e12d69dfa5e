// EvtLoop: the storage library's process object and its event loop. Order of use: New,
// Start (the library then runs its loop on a thread of its own), Stop, Wait, Free. After a
// failed Start only Free is called. One owner drives it; not for concurrent calls.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "sim/qel.h"

namespace korvel::qel_io::event_loop {

class EvtLoop {
 public:
  // Absent when the library cannot make a process.
  static std::unique_ptr<EvtLoop> New();
  ~EvtLoop();  // frees a process that was not freed
  EvtLoop(const EvtLoop&) = delete;
  EvtLoop& operator=(const EvtLoop&) = delete;

  bool Start(std::string_view name);
  void Stop();  // asks the loop to end
  void Wait();  // blocks until it ended
  void Free();
  void Terminate();
  bool IsRunning() const;
  void SetStackSize(size_t n);
  qel_process* CPtr() const { return proc_; }

 private:
  explicit EvtLoop(qel_process* p) : proc_(p) {}
  qel_process* proc_;  // null after Free or Terminate
};

}  // namespace korvel::qel_io::event_loop
