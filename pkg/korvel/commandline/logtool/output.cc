#include "pkg/korvel/commandline/logtool/output.h"

#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/base/context.h"
#include "pkg/base/os_error.h"
#include "pkg/base/pipe.h"
#include "pkg/base/process.h"
#include "pkg/base/text.h"

namespace korvel::logtool {
namespace {

constexpr std::string_view kDefaultPager = "/usr/bin/less";
// Where programs are searched for when PATH is not set, as the C library does.
constexpr std::string_view kDefaultSearchPath = "/bin:/usr/bin";

base::Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::NewOSError("write", errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return nullptr;
}

class FdOutput : public Output {
 public:
  explicit FdOutput(int fd) : fd_(fd) {}
  base::Error Write(std::string_view data) override { return WriteAll(fd_, data); }
  void Close() override {}

 private:
  const int fd_;
};

class Pager : public Output {
 public:
  Pager(std::unique_ptr<base::Process> proc, base::Fd input)
      : proc_(std::move(proc)), input_(std::move(input)) {}
  ~Pager() override { Close(); }

  base::Error Write(std::string_view data) override { return WriteAll(input_.Get(), data); }
  // Errors of both steps are of no interest: the user has left the pager either way.
  void Close() override {
    if (!proc_) return;
    input_.Reset();
    (void)proc_->Wait();
    proc_.reset();
  }

 private:
  std::unique_ptr<base::Process> proc_;
  base::Fd input_;
};

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The process runner runs a path as given, so the search is ours. Empty and relative
// entries of PATH are skipped: the pager runs with the tool's rights and is never taken
// from the working directory by accident.
base::Result<std::string> LookPath(const std::string& name, const std::vector<std::string>& env) {
  if (name.empty()) return base::Unexpected(base::New("empty program name"));
  if (name.find('/') != std::string::npos) return name;
  auto path = Getenv(env, "PATH");
  for (const auto& dir : base::Split(path ? *path : std::string(kDefaultSearchPath), ":")) {
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate = dir + "/" + name;
    if (IsExecutableFile(candidate)) return candidate;
  }
  return base::Unexpected(base::Errorf("executable file {} not found in PATH", base::Quote(name)));
}

}  // namespace

std::optional<std::string> Getenv(const std::vector<std::string>& env, std::string_view name) {
  // The last entry wins, as a program started with this environment would see it.
  std::optional<std::string> value;
  for (const auto& e : env) {
    if (e.size() > name.size() && e[name.size()] == '=' && e.compare(0, name.size(), name) == 0) {
      value = e.substr(name.size() + 1);
    }
  }
  return value;
}

bool IsTerminal(int fd) {
  termios t{};
  return ::tcgetattr(fd, &t) == 0;
}

std::unique_ptr<Output> NewFdOutput(int fd) { return std::make_unique<FdOutput>(fd); }

base::Result<std::unique_ptr<Output>> NewPager(const std::vector<std::string>& env, int stdout_fd,
                                               int stderr_fd) {
  std::string name = Getenv(env, "PAGER").value_or(std::string(kDefaultPager));
  auto pipe = base::NewPipe();
  if (!pipe) {
    return base::Unexpected(
        base::Errorf("failed to create pipe for terminal pager: {}", pipe.error()));
  }
  auto program = LookPath(name, env);
  if (!program) {
    return base::Unexpected(base::Errorf("failed to start terminal pager: {}", program.error()));
  }
  base::Command cmd;
  cmd.path = *program;
  cmd.argv = {name};
  cmd.env = env;
  if (!Getenv(env, "LESS")) cmd.env.push_back("LESS=FRX");
  cmd.stdin_fd = pipe->read.Get();
  cmd.stdout_fd = stdout_fd;
  cmd.stderr_fd = stderr_fd;
  auto proc = base::Process::Start(base::Background(), cmd);
  if (!proc) {
    return base::Unexpected(base::Errorf("failed to start terminal pager: {}", proc.error()));
  }
  return std::make_unique<Pager>(std::move(*proc), std::move(pipe->write));
}

}  // namespace korvel::logtool
