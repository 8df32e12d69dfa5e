// The daemon's resident size with its memory locked. Runs the whole daemon (the entry's test
// host: the real idle, active and agent loops on the in-memory store) until it has recorded
// the boot and started every loop, asks it for /metrics once, then reads its resident,
// locked and thread figures from /proc. Rows: not locked; locked as the daemon runs; locked
// with the platform's default stacks, and with its default malloc arena limit, which is what
// each of the daemon's settings saves. Each row is the median of a few runs, in KiB.
//
//   resident_bench [runs]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Figures {
  long rss = 0, locked = 0, threads = 0;
  long stack = 0, deepest = 0;  // thread stack size and the most any thread touched, KiB
};

// Thread stacks in /proc/<pid>/smaps: a writable anonymous mapping right above its guard page
// (an inaccessible 4 KiB mapping). Unlocked, their resident part is what the threads touched.
void StackFigures(pid_t pid, Figures& f) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::string line;
  unsigned long prev_end = 0, start = 0, end = 0;
  bool prev_guard = false, stack = false;
  while (std::getline(in, line)) {
    unsigned long a, b;
    char perms[5];
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &a, &b, perms) == 3) {
      bool guard = std::string(perms) == "---p" && b - a == 4096;
      stack = prev_guard && prev_end == a && std::string(perms) == "rw-p" &&
              line.find('/') == std::string::npos && line.find('[') == std::string::npos;
      start = a, end = b;
      prev_guard = guard, prev_end = b;
      continue;
    }
    if (stack && line.rfind("Rss:", 0) == 0) {
      f.stack = std::max(f.stack, static_cast<long>((end - start) / 1024));
      f.deepest = std::max(f.deepest, std::strtol(line.c_str() + 4, nullptr, 10));
    }
  }
}

// Reads the child's standard output until `text` has appeared; false at its end.
bool WaitFor(int fd, std::string& seen, const std::string& text) {
  char buf[4096];
  while (seen.find(text) == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 60000) != 1) return false;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    seen.append(buf, n);
  }
  return true;
}

long StatusField(const std::string& status, const std::string& name) {
  auto pos = status.find("\n" + name + ":");
  if (pos == std::string::npos) return -1;
  return std::strtol(status.c_str() + pos + name.size() + 2, nullptr, 10);
}

void Scrape(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req = "GET /metrics HTTP/1.0\r\n\r\n";
    (void)!::write(s, req.data(), req.size());
    char buf[4096];
    while (::read(s, buf, sizeof buf) > 0) {
    }
  }
  ::close(s);
}

// One run of the daemon with the given extra environment.
bool Measure(const std::map<std::string, std::string>& extra, Figures& f) {
  char tmpl[] = "/tmp/korvel-resident-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  std::ofstream(dir / "korvel.json")
      << R"({"backend": {"belvarin_kv": {}}, "log_dir": ")" << dir.string() << R"("})";
  std::vector<std::string> envs{"KORVEL_TEST_CONFIG=" + (dir / "korvel.json").string(),
                                "KORVEL_TEST_IDLE=real", "KORVEL_TEST_SEED=heartbeat"};
  for (const auto& [k, v] : extra) envs.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args{KORVEL_TEST_HOST, "-c", "bench", "-p", "127.0.0.1:0"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, KORVEL_TEST_HOST, &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  std::string seen;
  const bool ok = rc == 0 && WaitFor(out[0], seen, "metrics listening ") &&
                  WaitFor(out[0], seen, "boot recorded");
  if (ok) {
    auto pos = seen.find("metrics listening ");
    Scrape(std::atoi(seen.c_str() + pos + 18));
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string status = "\n" + ss.str();
    f.rss = StatusField(status, "VmRSS");
    f.locked = StatusField(status, "VmLck");
    f.threads = StatusField(status, "Threads");
    StackFigures(pid, f);
  }
  if (pid > 0) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  ::close(out[0]);
  fs::remove_all(dir);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  struct Row {
    const char* name;
    std::map<std::string, std::string> env;
  } rows[] = {
      {"not locked", {}},
      {"locked, as the daemon runs", {{"KORVEL_TEST_LOCK", "real"}}},
      {"locked, platform stacks",
       {{"KORVEL_TEST_LOCK", "real"}, {"KORVEL_TEST_STACKS", "default"}}},
      {"locked, platform arenas",
       {{"KORVEL_TEST_LOCK", "real"}, {"KORVEL_TEST_ARENAS", "default"}}},
  };
  // Locked counts whole locked mappings, reservations never touched included: the resident
  // size is what the lock pins.
  std::printf("%-30s %10s %12s %8s\n", "daemon", "rss KiB", "locked KiB", "threads");
  Figures deepest;
  for (const auto& row : rows) {
    std::vector<Figures> all;
    for (int i = 0; i < runs; ++i) {
      Figures f;
      if (!Measure(row.env, f)) {
        std::fprintf(stderr, "%s: the daemon did not come up\n", row.name);
        return 1;
      }
      all.push_back(f);
    }
    std::sort(all.begin(), all.end(), [](auto& a, auto& b) { return a.rss < b.rss; });
    const Figures& m = all[all.size() / 2];
    std::printf("%-30s %10ld %12ld %8ld\n", row.name, m.rss, m.locked, m.threads);
    if (&row == &rows[0]) deepest = m;
  }
  // Only the unlocked run shows what the threads touched; locked stacks are resident whole.
  std::printf("deepest thread stack touched, not locked: %ld KiB of %ld KiB\n",
              deepest.deepest, deepest.stack);
  return 0;
}
