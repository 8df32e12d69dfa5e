// korvel-monitor: the node daemon.
#include <cstdio>
#include <unistd.h>

#include "cmd/korvel-monitor/entry.h"
#include "cmd/korvel-monitor/thread_stacks.h"
#include "pkg/sighandler/sighandler.h"

int main(int argc, char** argv) {
  // Before any thread exists: every later thread, ours or a library's, inherits it.
  auto stackErr = korvel::korvel_monitor::SetDefaultThreadStack();
  korvel::korvel_monitor::BoundMallocArenas();
  korvel::sighandler::Setup();
  if (stackErr) std::fprintf(stderr, "%s\n", stackErr.Text().c_str());
  int code = korvel::korvel_monitor::Run(argc, argv);
  // Threads of the signal dispatcher and the libraries still run: leave without running
  // static destructors under them.
  std::fflush(nullptr);
  _exit(code);
}
