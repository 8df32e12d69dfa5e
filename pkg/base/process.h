// The process runner: starts a program with an exact argument list and environment (the
// caller's own environment is never passed on, and the path is never searched for), with
// the descriptors the caller gives as standard input, output and error (the null device
// otherwise) and no other descriptor, an empty signal mask and every signal disposition at
// its default. The child is watched through a pidfd, so a signal can never reach another
// process that took over a reused process id. Hook scripts, the tool's pager and the
// problem-report actions run their programs through it.
//
// Start from any task. The returned Process may be signalled from any task; Wait is called
// once, by its owner. A Process destroyed before Wait kills and reaps its child.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/chan.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"

namespace korvel::base {

// How a child ended: an exit code, or the signal that ended it.
class ProcessState {
 public:
  ProcessState() = default;
  static ProcessState ExitedWith(int code) { return ProcessState(code, 0, false); }
  static ProcessState SignaledBy(int sig, bool core) { return ProcessState(-1, sig, core); }

  bool Success() const { return signal_ == 0 && code_ == 0; }
  bool Exited() const { return signal_ == 0; }
  int ExitCode() const { return code_; }  // -1 when ended by a signal
  int Signal() const { return signal_; }  // 0 when it exited
  bool CoreDumped() const { return core_; }
  // "exit status 2", "signal: killed", "signal: aborted (core dumped)".
  std::string Text() const;

 private:
  ProcessState(int code, int sig, bool core) : code_(code), signal_(sig), core_(core) {}
  int code_ = 0;
  int signal_ = 0;
  bool core_ = false;
};

// A signal's description as process states show it: "killed", "terminated", "hangup";
// "signal 40" for one without a name.
std::string SignalText(int sig);

struct Command {
  std::string path;               // the program, run as given
  std::vector<std::string> argv;  // argv[0] included; empty means {path}
  std::vector<std::string> env;   // the whole environment, NAME=VALUE entries
  // The child's standard descriptors, borrowed (the caller closes its copies after Start);
  // -1 connects the null device.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
};

class Process {
 public:
  // Starts cmd. When ctx ends before Wait has returned, the child is killed (SIGKILL).
  // Fails with ctx's error when ctx has already ended, and refuses a path, argument or
  // environment entry holding a NUL byte (it would be cut short silently).
  static Result<std::unique_ptr<Process>> Start(const Context& ctx, const Command& cmd);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }
  // Sends sig to the child; once it has been reaped this fails (ESRCH), never reaching
  // another process.
  Error Signal(int sig) const;
  // Blocks until the child has ended and reaps it.
  Result<ProcessState> Wait();

 private:
  Process(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}

  const pid_t pid_;
  const int pidfd_;
  Chan<Unit> reaped_{0};  // closed once Wait has reaped the child
  bool waited_ = false;   // owner's thread only
  std::jthread killer_;   // kills the child when the start context ends first
};

}  // namespace korvel::base
