#include "pkg/base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "pkg/base/os_error.h"
#include "pkg/base/select.h"
#include "pkg/base/text.h"

namespace korvel::base {
namespace {

// Linux signal descriptions, lower case, indexed by number.
constexpr const char* kSignalNames[] = {
    nullptr,
    "hangup",
    "interrupt",
    "quit",
    "illegal instruction",
    "trace/breakpoint trap",
    "aborted",
    "bus error",
    "floating point exception",
    "killed",
    "user defined signal 1",
    "segmentation fault",
    "user defined signal 2",
    "broken pipe",
    "alarm clock",
    "terminated",
    "stack fault",
    "child exited",
    "continued",
    "stopped (signal)",
    "stopped",
    "stopped (tty input)",
    "stopped (tty output)",
    "urgent I/O condition",
    "CPU time limit exceeded",
    "file size limit exceeded",
    "virtual timer expired",
    "profiling timer expired",
    "window changed",
    "I/O possible",
    "power failure",
    "bad system call",
};

// Through syscall(2): glibc 2.36's <sys/pidfd.h> lacks C linkage for C++.
int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int PidfdSendSignal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

bool HasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

// The kernel's sigaction record (x86-64 and arm64 share this layout).
struct KernelSigaction {
  void* handler;
  unsigned long flags;
  void* restorer;
  uint64_t mask;
};
constexpr int kMaxSignal = 64;

int RawSigmask(int how, const uint64_t* set, uint64_t* old) {
  return static_cast<int>(::syscall(SYS_rt_sigprocmask, how, set, old, sizeof(uint64_t)));
}

// Makes `to` a copy of `from` that survives exec.
bool MoveFd(int from, int to) {
  if (from == to) return ::fcntl(to, F_SETFD, 0) == 0;
  return ::dup2(from, to) == to;
}

// The child between fork and exec: only system calls, no allocation, no locks. glibc's
// posix_spawn is not used because it leaves its internal signals (32, 33) ignored in the
// new program; every disposition here goes back to its default through the raw call.
[[noreturn]] void Child(const char* path, char* const* argv, char* const* envp, const int fds[3],
                        int err_fd) {
  KernelSigaction dfl{};  // SIG_DFL, no flags
  for (int sig = 1; sig <= kMaxSignal; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof(uint64_t));
  }
  int e = 0;
  for (int i = 0; i < 3 && e == 0; ++i) {
    int fd = fds[i];
    if (fd < 0) fd = ::open("/dev/null", i == 0 ? O_RDONLY : O_WRONLY);
    if (fd < 0 || !MoveFd(fd, i)) e = errno;
  }
  // Whatever the parent had open without close-on-exec stays out of the new program; the
  // error pipe is close-on-exec and closes itself at the exec.
  if (e == 0 && err_fd > 3 && ::syscall(SYS_close_range, 3, err_fd - 1, 0) != 0) e = errno;
  if (e == 0 && ::syscall(SYS_close_range, err_fd + 1, ~0U, 0) != 0) e = errno;
  uint64_t none = 0;
  if (e == 0 && RawSigmask(SIG_SETMASK, &none, nullptr) != 0) e = errno;
  if (e == 0) {
    ::execve(path, argv, envp);
    e = errno;
  }
  while (::write(err_fd, &e, sizeof e) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

std::vector<char*> CStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::string SignalText(int sig) {
  if (sig > 0 && sig < static_cast<int>(std::size(kSignalNames))) return kSignalNames[sig];
  return "signal " + std::to_string(sig);
}

std::string ProcessState::Text() const {
  if (signal_ == 0) return "exit status " + std::to_string(code_);
  std::string s = "signal: " + SignalText(signal_);
  if (core_) s += " (core dumped)";
  return s;
}

Result<std::unique_ptr<Process>> Process::Start(const Context& ctx, const Command& cmd) {
  if (Error e = ctx.Err()) return Unexpected(e);
  std::vector<std::string> argv = cmd.argv.empty() ? std::vector<std::string>{cmd.path} : cmd.argv;
  if (HasNul(cmd.path))
    return Unexpected(Errorf("start {}: path contains a NUL byte", Quote(cmd.path)));
  for (const auto& a : argv) {
    if (HasNul(a)) {
      return Unexpected(Errorf("start {}: argument {} contains a NUL byte", cmd.path, Quote(a)));
    }
  }
  for (const auto& e : cmd.env) {
    if (HasNul(e)) {
      return Unexpected(
          Errorf("start {}: environment entry {} contains a NUL byte", cmd.path, Quote(e)));
    }
  }
  auto cargv = CStrings(argv);
  auto cenv = CStrings(cmd.env);
  const int fds[3] = {cmd.stdin_fd, cmd.stdout_fd, cmd.stderr_fd};
  int errp[2];
  if (::pipe2(errp, O_CLOEXEC) != 0) return Unexpected(NewOSError("start " + cmd.path, errno));
  // Every signal stays blocked until the child has reset the dispositions, so no handler
  // of this process runs in it.
  uint64_t all = ~uint64_t{0}, old = 0;
  RawSigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::fork();
  if (pid == 0) Child(cmd.path.c_str(), cargv.data(), cenv.data(), fds, errp[1]);
  int fork_err = errno;
  RawSigmask(SIG_SETMASK, &old, nullptr);
  ::close(errp[1]);
  if (pid < 0) {
    ::close(errp[0]);
    return Unexpected(NewOSError("start " + cmd.path, fork_err));
  }
  // The pipe reaches its end at the exec; otherwise it brings the child's errno.
  int child_err = 0;
  ssize_t n;
  while ((n = ::read(errp[0], &child_err, sizeof child_err)) < 0 && errno == EINTR) {
  }
  ::close(errp[0]);
  if (n > 0) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return Unexpected(NewOSError("start " + cmd.path, child_err));
  }
  // Not reaped yet, so the id still names our child.
  int pidfd = PidfdOpen(pid);
  if (pidfd < 0) {
    int e = errno;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return Unexpected(NewOSError("pidfd_open", e));
  }
  std::unique_ptr<Process> p(new Process(pid, pidfd));
  if (!ctx.Done().IsNull()) {
    p->killer_ = std::jthread([raw = p.get(), ctx] {
      Select()
          .Done(ctx, [raw] { (void)raw->Signal(SIGKILL); })
          .Recv(raw->reaped_, [](auto) {})
          .Wait();
    });
  }
  return p;
}

Process::~Process() {
  if (!waited_) {
    (void)Signal(SIGKILL);
    (void)Wait();
  }
  ::close(pidfd_);
}

Error Process::Signal(int sig) const {
  if (PidfdSendSignal(pidfd_, sig) != 0) {
    return NewOSError("signal " + std::to_string(pid_), errno);
  }
  return nullptr;
}

Result<ProcessState> Process::Wait() {
  siginfo_t info{};
  int r;
  while ((r = ::waitid(P_PIDFD, pidfd_, &info, WEXITED)) != 0 && errno == EINTR) {
  }
  int err = errno;
  waited_ = true;
  reaped_.Close();
  if (killer_.joinable()) killer_.join();
  if (r != 0) return Unexpected(NewOSError("wait", err));
  switch (info.si_code) {
    case CLD_EXITED:
      return ProcessState::ExitedWith(info.si_status);
    case CLD_KILLED:
      return ProcessState::SignaledBy(info.si_status, false);
    case CLD_DUMPED:
      return ProcessState::SignaledBy(info.si_status, true);
  }
  return Unexpected(Errorf("wait: unexpected child state {}", info.si_code));
}

}  // namespace korvel::base
