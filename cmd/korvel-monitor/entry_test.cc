// The whole daemon entry, run as a child process (the test host) on the in-memory store:
// exit statuses, the records of start-up and shutdown, signals, the log file and /metrics.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/korvel-monitor/test_hooks.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// How long a test waits for the daemon before it fails: far beyond what any step takes, so
// that only a hang reaches it.
constexpr auto kPatience = std::chrono::minutes(2);

// Collects what a child writes to one pipe; WaitFor blocks until a text has appeared.
class PipeReader {
 public:
  // The thread starts in the initializer list, which works because task_ is declared last: the
  // mutex, the buffer and the flag it uses exist by then. Takes over fd and closes it on
  // destruction.
  explicit PipeReader(int fd) : fd_(fd), task_([this] { Run(); }) {}
  ~PipeReader() {
    // Returns only when the pipe has ended, so every holder of the write end must have closed it;
    // Host kills a child still running before its readers are destroyed.
    task_.join();
    ::close(fd_);
  }
  // Everything read once the text has appeared `count` times (or the pipe ended).
  std::string WaitFor(const std::string& text, int count = 1) {
    // Matches against all output since the start, so text that came before the call counts at
    // once. If the pipe ends first, this returns without a failure and leaves the verdict to the
    // caller's own checks.
    std::unique_lock<std::mutex> l(mu_);
    if (!cv_.wait_for(l, kPatience, [&] { return Count(text) >= count || eof_; })) {
      ADD_FAILURE() << "no " << text << " after " << kPatience.count() << " min in:\n" << data_;
    }
    return data_;
  }
  std::string All() {
    // Blocks until the write end is closed everywhere, so it belongs after Wait, or where the
    // child is sure to end by itself.
    std::unique_lock<std::mutex> l(mu_);
    if (!cv_.wait_for(l, kPatience, [&] { return eof_; })) {
      ADD_FAILURE() << "the pipe did not end in:\n" << data_;
    }
    return data_;
  }

 private:
  // Resumes one character after each match, so overlapping matches count: "aa" is found twice in
  // "aaa".
  int Count(const std::string& text) const {
    int n = 0;
    for (size_t at = data_.find(text); at != std::string::npos; at = data_.find(text, at + 1)) {
      ++n;
    }
    return n;
  }
  void Run() {
    char buf[4096];
    for (;;) {
      // Read without the lock, so that waiters can examine data_ while this blocks.
      ssize_t n = ::read(fd_, buf, sizeof buf);
      std::lock_guard<std::mutex> l(mu_);
      // A read error is treated like the end of the pipe, so that waiters are released either way.
      if (n <= 0) {
        eof_ = true;
        cv_.notify_all();
        return;
      }
      data_.append(buf, n);
      cv_.notify_all();
    }
  }
  const int fd_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string data_;
  bool eof_ = false;
  std::thread task_;
};

// A file that cannot be opened reads as empty, which WaitForFileText needs while the daemon has
// not created it yet.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Blocks until the file holds the text, woken by inotify on its directory.
void WaitForFileText(const fs::path& file, const std::string& text) {
  // The watch is placed before the first read: a write that falls between a read and the poll
  // leaves an event queued, which wakes the poll. Watching the directory also catches a file that
  // does not exist yet.
  int in = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(in, 0);
  ASSERT_GE(::inotify_add_watch(in, file.parent_path().c_str(), IN_CREATE | IN_MODIFY), 0);
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (ReadFile(file).find(text) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{in, POLLIN, 0};
    // Clamped to 0 because a negative timeout would make poll wait without limit.
    ASSERT_EQ(::poll(&p, 1, std::max<int64_t>(left.count(), 0)), 1)
        << "no " << text << " in " << file;
    // The events are only drained; whichever file they name, the text is looked for again.
    char buf[4096];
    (void)!::read(in, buf, sizeof buf);
  }
  ::close(in);
}

// The JSON records of a log text, in order; with `entry`, only the entry's own.
std::vector<nlohmann::json> Records(const std::string& text, bool entry = false) {
  std::vector<nlohmann::json> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // With exceptions off, a line that is not JSON yields a discarded value, which is not an
    // object and is skipped. Standard error can mix plain lines with records, and a file read
    // while it grows may end in half a line.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object() || !j.contains("msg")) continue;
    if (entry && j.value("component", "") != "korvel_monitor") continue;
    out.push_back(j);
  }
  return out;
}

// The messages of the entry's records.
std::vector<std::string> Messages(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& r : Records(text, true)) out.push_back(r["msg"]);
  return out;
}

// The ordered subsequence of msgs made of the messages in `wanted`.
std::vector<std::string> Only(const std::vector<std::string>& msgs,
                              const std::vector<std::string>& wanted) {
  // Repeats are kept, so a message logged twice makes the comparison fail too.
  std::vector<std::string> out;
  for (const auto& m : msgs) {
    if (std::find(wanted.begin(), wanted.end(), m) != wanted.end()) out.push_back(m);
  }
  return out;
}

// One daemon child with a temporary directory of its own. Call Spawn or Start once, then send
// signals and commands and wait; the readers behind Out and Err do not exist before that.
// Destruction kills a child not yet waited for and removes the directory, so files must be read
// while the Host lives.
class Host {
 public:
  // An empty config writes a minimal valid one whose log_dir is the temporary directory, which is
  // where LogPath looks.
  explicit Host(std::map<std::string, std::string> env = {}, bool writeConfig = true,
                const std::string& config = "")
      : env_(std::move(env)) {
    // mkdtemp overwrites the X characters in place, hence an array and not a pointer to a literal.
    char tmpl[] = "/tmp/korvel-entry-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    configPath_ = dir_ / "korvel.json";
    if (writeConfig) {
      std::ofstream(configPath_) << (config.empty()
                                         ? R"({"backend": {"belvarin_kv": {}}, "log_dir": ")" +
                                               dir_.string() + R"("})"
                                         : config);
    }
  }
  ~Host() {
    if (in_ >= 0) ::close(in_);
    // Positive only while a child is uncollected. The check matters: kill with -1 would reach
    // every process the user may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    fs::remove_all(dir_);
  }

  void Spawn(std::vector<std::string> args) {
    int in[2], out[2], err[2];
    // Close-on-exec covers the original descriptors; the copies made by dup2 lose the flag, so of
    // these pipes the child keeps just 0, 1 and 2. If it also held the write end of its own input,
    // closing in_ would not end that input.
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    args.insert(args.begin(), KORVEL_TEST_HOST);
    // These pointers lead into the strings of args, so args must not change from here until the
    // spawn.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The child gets the variables listed here and not the test's whole environment, so settings
    // of the calling shell do not reach it unnoticed.
    std::vector<std::string> envs{"KORVEL_TEST_CONFIG=" + configPath_.string()};
    for (auto& [k, v] : env_) envs.push_back(k + "=" + v);
    // A sanitizer's report in the daemon must fail the test as it would in-process. The
    // reboot path leaves with _exit while finished tasks are still unjoined, by design: no
    // thread-leak reports.
    for (const char* name : {"TSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
      const char* v = std::getenv(name);
      std::string value = v ? v : "";
      // Appended after the caller's options, which are kept; for this name the value is therefore
      // never empty and is always passed on.
      if (std::string_view(name) == "TSAN_OPTIONS") value += " report_thread_leaks=0";
      if (!value.empty()) envs.push_back(std::string(name) + "=" + value);
    }
    // Collected once envs is complete, since push_back may move the strings the pointers lead to.
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    ASSERT_EQ(::posix_spawn(&pid_, KORVEL_TEST_HOST, &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    in_ = in[1];
    ::close(out[1]);
    ::close(err[1]);
    // The parent's copies of the write ends are closed by now, so the readers see the end of the
    // pipe when the child is gone.
    stdout_ = std::make_unique<PipeReader>(out[0]);
    stderr_ = std::make_unique<PipeReader>(err[0]);
  }
  // Spawns with the cluster flag and a metrics address on a free port.
  void Start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"-c", "test-cluster"};
    bool hasMetrics = false;
    for (auto& a : extra) hasMetrics |= (a == "-p");
    // Port 0 lets the kernel choose a free one, which MetricsPort then learns; a test that passes
    // -p itself keeps its own address.
    if (!hasMetrics) {
      args.push_back("-p");
      args.push_back("127.0.0.1:0");
    }
    args.insert(args.end(), extra.begin(), extra.end());
    Spawn(args);
  }
  // The exit status; a daemon still running after the deadline fails the test and is killed.
  int Wait() {
    // A pidfd turns readable when the process ends, which gives the wait a deadline that waitpid
    // lacks. If the call fails, waitpid below waits without one.
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (fd >= 0) {
      pollfd p{fd, POLLIN, 0};
      int ready = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count()));
      ::close(fd);
      if (ready != 1) {
        ADD_FAILURE() << "the daemon did not end";
        ::kill(pid_, SIGKILL);
      }
    }
    int st = 0;
    ::waitpid(pid_, &st, 0);
    // Tells the destructor that nothing is left to kill; the number may already belong to another
    // process.
    pid_ = -1;
    // A child ended by a signal gives 128 plus the signal's number, as in shells: SIGKILL (9)
    // gives 137.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  // Valid only between Spawn and Wait, while pid_ names the child.
  void Signal(int sig) { ::kill(pid_, sig); }
  // Sends one command to the test host and waits until it has been carried out.
  void Command(const std::string& cmd) {
    // The number makes each answer unique in output that is searched from its start, and the line
    // end keeps "done 1" from matching "done 12".
    std::string seq = std::to_string(++commands_);
    std::string line = seq + " " + cmd + "\n";
    ASSERT_EQ(::write(in_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    stdout_->WaitFor("done " + seq + "\n");
  }
  // The port /metrics listens on, once it does.
  int MetricsPort() {
    auto s = stdout_->WaitFor("metrics listening ");
    auto pos = s.find("metrics listening ");
    // 18 is the length of "metrics listening "; stoi stops at the first character after the
    // digits.
    return std::stoi(s.substr(pos + 18));
  }
  PipeReader& Out() { return *stdout_; }
  PipeReader& Err() { return *stderr_; }
  fs::path LogPath() const { return dir_ / "korvel-monitor.log"; }
  std::string Log() const { return ReadFile(LogPath()); }
  const fs::path& Dir() const { return dir_; }

 private:
  std::map<std::string, std::string> env_;
  fs::path dir_;
  fs::path configPath_;
  pid_t pid_ = -1;
  // The write end of the child's standard input, which carries Command's lines; -1 before Spawn.
  int in_ = -1;
  int commands_ = 0;
  std::unique_ptr<PipeReader> stdout_;
  std::unique_ptr<PipeReader> stderr_;
};

// A line that does not parse ends with 2, a missing cluster or a stray argument with 1. Help also
// gives 2 but prints to standard output, so standard error stays empty.
TEST(EntryTest, CommandLineAndConfigurationExitStatuses) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string config;  // "" = a good one
    int code;
    const char* stderrHas;  // nullptr: standard error stays empty
  } cases[] = {
      {"no cluster", {}, "", 1, "usage: "},
      {"empty cluster", {"-c", ""}, "", 1, "usage: "},
      {"positional argument", {"-c", "x", "extra"}, "", 1, "possible flags:\n"},
      {"unknown flag", {"-c", "x", "--bogus"}, "", 2, "bogus"},
      {"missing value", {"-c"}, "", 2, "cluster"},
      {"help", {"--help"}, "", 2, nullptr},
      {"malformed configuration", {"-c", "x"}, "{not json", 1, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Host h({}, true, c.config);
    h.Spawn(c.args);
    EXPECT_EQ(h.Wait(), c.code);
    std::string err = h.Err().All();
    if (c.stderrHas) {
      EXPECT_NE(err.find(c.stderrHas), std::string::npos) << err;
    } else {
      EXPECT_EQ(err, "");
    }
    // Each of these cases ends before Run opens the log.
    EXPECT_FALSE(fs::exists(h.LogPath()));
  }
}

TEST(EntryTest, UsageListsTheFlagsWithDefaults) {
  Host h;
  // Both refusals apply here: a positional argument and no cluster.
  h.Spawn({"stray"});
  EXPECT_EQ(h.Wait(), 1);
  std::string err = h.Err().All();
  // rfind with position 0 can match only at the start, so this checks the prefix.
  EXPECT_EQ(err.rfind(std::string("usage: ") + KORVEL_TEST_HOST +
                          " -c <cluster_name> [flags]\n"
                          "possible flags:\n",
                      0),
            0u)
      << err;
  EXPECT_NE(err.find("Name of belvarin cluster"), std::string::npos);
  EXPECT_NE(err.find("The address to bind the Prometheus endpoint to"), std::string::npos);
  EXPECT_NE(err.find(":9601"), std::string::npos);
}

TEST(EntryTest, StopSignalAfterStartEndsInOrderWithZero) {
  Host h;
  h.Start();
  // Once the port is known, start-up is past the watchdog and the guard, so the signal is answered
  // by the final wait with status 0.
  h.MetricsPort();
  h.Signal(SIGTERM);
  EXPECT_EQ(h.Wait(), 0);
  auto msgs = Messages(h.Log());
  // "stop prometheus" comes before "stop" since the way-out steps run in reverse order of
  // registration.
  EXPECT_EQ(Only(msgs, {"launch", "start", "unfence node on start", "received signal",
                        "stop prometheus", "stop", "exit"}),
            (std::vector<std::string>{"launch", "start", "unfence node on start", "received signal",
                                      "stop prometheus", "stop", "exit"}));
  auto recs = Records(h.Log());
  EXPECT_EQ(recs.back()["code"], 0);
  auto start = std::find_if(recs.begin(), recs.end(), [](auto& r) { return r["msg"] == "start"; });
  ASSERT_NE(start, recs.end());
  EXPECT_EQ((*start)["node_id"], "0123456789abcdef");
  EXPECT_EQ((*start)["node_ip"], "10.0.0.1");
  EXPECT_EQ((*start)["korvel_version"], "1.19.206");
  EXPECT_EQ((*start)["component"], "korvel_monitor");
  EXPECT_TRUE((*start)["capabilities"].is_array());
  EXPECT_NE(h.Out().All().find("script fence EVENT=UNFENCE NODE_ID=0123456789abcdef"),
            std::string::npos);
  // Owner read and write is the 0600 given to open; common umasks such as 022 take nothing from
  // it.
  EXPECT_EQ(fs::status(h.LogPath()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// How far start-up got decides which way-out records appear: a failed unfence ends before the
// metrics server is made, so "stop prometheus" is missing there, while a loop error comes after
// it.
TEST(EntryTest, FailuresBeforeTheFinalWaitExitOne) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::vector<std::string> records;  // the entry's records, in order
  } cases[] = {
      {"failing unfence",
       {{"KORVEL_TEST_UNFENCE", "fail"}},
       {"launch", "start", "unfence node on start", "stop", "exit"}},
      {"key-value error that needs a new client",
       {{"KORVEL_TEST_IDLE", "restart"}},
       {"launch", "start", "unfence node on start", "idle loop returned error", "stop prometheus",
        "stop", "exit"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Host h(c.env);
    h.Start();
    EXPECT_EQ(h.Wait(), 1);
    EXPECT_EQ(
        Only(Messages(h.Log()), {"launch", "start", "unfence node on start",
                                 "idle loop returned error", "stop prometheus", "stop", "exit"}),
        c.records);
    // The exit record must carry the same status that the process returned.
    EXPECT_EQ(Records(h.Log()).back()["code"], 1);
  }
}

TEST(EntryTest, StopSignalWhileTheStoreIsUnreachableExitsOne) {
  Host h(std::map<std::string, std::string>{{"KORVEL_TEST_STORE", "unreachable"}});
  h.Start();
  // The handlers are installed before the client is made; from then on the entry can only
  // be waiting for the store.
  h.Out().WaitFor("client created");
  h.Signal(SIGTERM);
  EXPECT_EQ(h.Wait(), 1);
  auto msgs = Messages(h.Log());
  // The step that logs "stop" is registered only after "start" is logged, so neither appears.
  EXPECT_EQ(Only(msgs, {"launch", "start", "stop", "exit"}),
            (std::vector<std::string>{"launch", "exit"}));
  EXPECT_EQ(Records(h.Log()).back()["code"], 1);
}

TEST(EntryTest, BusyMetricsPortIsAWarning) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The address has port 0, so the kernel picks one, and getsockname reads it back. The listening
  // socket holds the port until the end of the test, which makes the daemon's own bind fail.
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(s, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  Host h;
  h.Start({"-p", "127.0.0.1:" + std::to_string(ntohs(a.sin_port))});
  // No port is announced in this case, so MetricsPort would not do; the log record marks the
  // moment instead.
  WaitForFileText(h.LogPath(), "prometheus server listen returned error");
  h.Signal(SIGTERM);
  EXPECT_EQ(h.Wait(), 0);
  ::close(s);
}

std::string HttpGet(int port, const std::string& path) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Bounds each read at 120 seconds; one that times out returns -1 and ends the loop below with
  // what has arrived.
  timeval patience{std::chrono::seconds(kPatience).count(), 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return "";
  // With HTTP/1.0 and no keep-alive the server closes the connection after its answer, so reading
  // to the end gives all of it.
  std::string req = "GET " + path + " HTTP/1.0\r\nHost: localhost\r\n\r\n";
  (void)!::write(s, req.data(), req.size());
  std::string resp;
  char buf[4096];
  for (ssize_t n; (n = ::read(s, buf, sizeof buf)) > 0;) resp.append(buf, n);
  ::close(s);
  return resp;
}

TEST(EntryTest, MetricsAnswerWithTheDaemonSeries) {
  Host h;
  h.Start();
  std::string resp = HttpGet(h.MetricsPort(), "/metrics");
  EXPECT_NE(resp.find("200 OK"), std::string::npos) << resp;
  // One of the daemon's own series shows that the endpoint serves its registry, not just an empty
  // page.
  EXPECT_NE(resp.find("korvel_is_master"), std::string::npos) << resp;
  h.Signal(SIGTERM);
  EXPECT_EQ(h.Wait(), 0);
}

TEST(EntryTest, HangUpReopensTheLogAfterARename) {
  Host h;
  h.Start();
  h.MetricsPort();
  // The daemon's descriptor follows the renamed file, so its records keep going to rotated.log
  // until the hang-up.
  fs::rename(h.LogPath(), h.Dir() / "rotated.log");
  h.Signal(SIGHUP);
  // This is the last record Rotate writes; waiting for it keeps the stop signal from overtaking
  // the switch.
  WaitForFileText(h.LogPath(), "service startup parameters");
  h.Signal(SIGTERM);
  EXPECT_EQ(h.Wait(), 0);
  auto old = Messages(ReadFile(h.Dir() / "rotated.log"));
  ASSERT_FALSE(old.empty());
  // Rotate logs the signal before it switches the output, so this is the old file's last entry
  // record.
  EXPECT_EQ(old.back(), "received signal");
  auto recs = Records(h.Log());
  ASSERT_GE(recs.size(), 2u);
  EXPECT_EQ(recs[0]["msg"], "successfully rotated log file");
  EXPECT_EQ(recs[0]["log_path"], h.LogPath().string());
  EXPECT_EQ(recs[1]["msg"], "service startup parameters");
  // node_id comes from the start fields, cmdline and pid from the launch fields: both sets are
  // repeated in the new file.
  EXPECT_EQ(recs[1]["node_id"], "0123456789abcdef");
  EXPECT_TRUE(recs[1]["cmdline"].is_array());
  EXPECT_TRUE(recs[1].contains("pid"));
  EXPECT_EQ(recs.back()["msg"], "exit");
}

TEST(EntryTest, FailuresToCloseTheLogFileAreReported) {
  Host h(std::map<std::string, std::string>{{"KORVEL_TEST_CLOSE", "fail"}});
  h.Start();
  h.MetricsPort();
  const std::string closeErr = "close " + h.LogPath().string() + ": Input/output error";
  fs::rename(h.LogPath(), h.Dir() / "rotated.log");
  h.Signal(SIGHUP);
  WaitForFileText(h.LogPath(), "service startup parameters");
  h.Signal(SIGTERM);
  EXPECT_EQ(h.Wait(), 0);
  auto recs = Records(h.Log());
  ASSERT_FALSE(recs.empty());
  // The failure concerns the old file but is logged after the switch, so it heads the new one,
  // ahead of the rotation record.
  EXPECT_EQ(recs[0]["msg"], "failed to close the rotated log file");
  EXPECT_EQ(recs[0]["level"], "warning");
  EXPECT_EQ(recs[0]["log_path"], h.LogPath().string());
  EXPECT_EQ(recs[0]["error"], closeErr);
  EXPECT_EQ(recs.back()["msg"], "exit");
  // At the final close no log file is left to take the report, so it goes to standard error as
  // plain text, with the path quoted.
  EXPECT_NE(h.Err().All().find("failed to close the log file \"" + h.LogPath().string() +
                               "\": " + closeErr + "\n"),
            std::string::npos)
      << h.Err().All();
}

TEST(EntryTest, RebootRequestRunsTheRebootScriptsAndLeavesAtOnce) {
  Host h(std::map<std::string, std::string>{{"KORVEL_TEST_IDLE", "reboot"}});
  h.Start();
  EXPECT_EQ(h.Wait(), 1);
  auto msgs = Messages(h.Log());
  ASSERT_FALSE(msgs.empty());
  // The file is closed right after this record; "stop" and "exit" are absent because the way-out
  // steps do not run on this path.
  EXPECT_EQ(msgs.back(), "rebooting node");
  EXPECT_NE(h.Out().All().find("script reboot REBOOT_REASON=test"), std::string::npos);
  // Once the log file is closed, records of tasks still running (the metrics server's
  // start) may reach standard error as well.
  std::vector<nlohmann::json> err;
  for (auto& r : Records(h.Err().All())) {
    if (r["msg"] == "reboot script exited with error") err.push_back(r);
  }
  ASSERT_EQ(err.size(), 1u) << h.Err().All();
  EXPECT_EQ(err[0]["level"], "fatal");
  // The scripts succeeded; the fatal record is written regardless, with a null error.
  EXPECT_TRUE(err[0]["error"].is_null());
}

TEST(EntryTest, StopSignalStopsTheRealLoopsInOrder) {
  Host h(std::map<std::string, std::string>{{"KORVEL_TEST_IDLE", "real"},
                                            {"KORVEL_TEST_SEED", "heartbeat"}});
  h.Start();
  // Waits until the real loops have done some work, so that the stop signal finds them running.
  h.Out().WaitFor("boot recorded");
  h.MetricsPort();
  h.Signal(SIGTERM);
  EXPECT_EQ(h.Wait(), 0);
  auto recs = Records(h.Log());
  // Holds component names, one for each "stop" or "exit" record. The expected three are the idle
  // loop's stop, the entry's stop and the entry's exit.
  std::vector<std::string> stops;
  for (const auto& r : recs) {
    if (r["msg"] == "stop" || r["msg"] == "exit") stops.push_back(r.value("component", ""));
  }
  // The idle loop has stopped (its loops with it) before the entry's own "stop".
  EXPECT_EQ(Only(stops, {"idle_loop", "korvel_monitor"}),
            (std::vector<std::string>{"idle_loop", "korvel_monitor", "korvel_monitor"}));
  EXPECT_EQ(recs.back()["code"], 0);
}

TEST(EntryTest, SeededRebootRequestRebootsThroughTheRealLoops) {
  Host h(std::map<std::string, std::string>{{"KORVEL_TEST_IDLE", "real"},
                                            {"KORVEL_TEST_SEED", "reboot"}});
  h.Start();
  EXPECT_EQ(h.Wait(), 1);
  std::string out = h.Out().All();
  EXPECT_NE(out.find("boot recorded"), std::string::npos) << out;
  EXPECT_NE(out.find("script reboot REBOOT_REASON=seeded\n"), std::string::npos) << out;
  // The request stays in the inbox: after the boot it is older than the new boot timestamp.
  EXPECT_NE(out.find("inbox messages 1\n"), std::string::npos) << out;
  EXPECT_TRUE(fs::exists(h.Dir() / "run" / "boot"));
  auto msgs = Messages(h.Log());
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs.back(), "rebooting node");
  // A reboot request takes its own branch before the general error is logged, so "idle loop
  // returned error" must be absent.
  EXPECT_EQ(
      Only(msgs, {"start", "unfence node on start", "idle loop returned error", "rebooting node"}),
      (std::vector<std::string>{"start", "unfence node on start", "rebooting node"}));
  auto recs = Records(h.Log());
  EXPECT_NE(std::find_if(recs.begin(), recs.end(),
                         [](auto& r) { return r["msg"] == "updated node boot timestamp"; }),
            recs.end());
}

// The watchdog of the whole daemon on the real loops, its clock driven by the test: the node
// is fenced whenever it has had no answer from the store for one timeout, whatever the loops
// below the entry do, and unfenced once when the store answers again.
TEST(EntryTest, TheNodeIsFencedWhileTheStoreIsLostWhateverTheLoopsDo) {
  // A step has either a command or an output, and the other is null: {"cut"} sets the command
  // alone.
  struct Step {
    const char* command;  // sent to the test host, or
    const char* output;   // waited for on its standard output
    // Output is searched from its start, so a second UNFENCE has to be awaited with 2; with 1 the
    // first would satisfy the wait at once.
    int count = 1;        // ... until it has appeared this often
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    int code;                         // 0: stopped by a signal after the steps
    std::vector<std::string> fences;  // the watchdog's "fence" runs, in order
  } cases[] = {
      {"failing queries and a watch error end the daemon, fencing on the way out",
       {{"cut"}, {"watch-error"}},
       1,
       {"FENCE"}},
      {"silent watches, the loops rebuilt as the store comes back",
       {{"cut-status"},
        {"advance 10"},
        {nullptr, "EVENT=FENCE\n"},
        {"heal"},
        {"watch-error"},
        {nullptr, "idle loop built 2\n"},
        {"next"},
        {"end-grace"},
        {nullptr, "EVENT=UNFENCE\n"}},
       0,
       {"FENCE", "UNFENCE"}},
      {"a healthy store over many periods", {{"periods 30"}}, 0, {}},
      {"a hanging query", {{"hang"}, {"advance 10"}, {nullptr, "EVENT=FENCE\n"}}, 0, {"FENCE"}},
      {"a failed unfence keeps the node fenced until the next answer",
       {{"cut-status"},
        {"advance 10"},
        {nullptr, "EVENT=FENCE\n"},
        {"heal"},
        {"fail-fence"},
        {"next"},
        {"end-grace"},
        {nullptr, "EVENT=UNFENCE\n"},
        {"heal"},
        {"end-grace"},
        {nullptr, "EVENT=UNFENCE\n", 2}},
       0,
       {"FENCE", "UNFENCE", "UNFENCE"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Host h(std::map<std::string, std::string>{{"KORVEL_TEST_IDLE", "real"},
                                              {"KORVEL_TEST_WATCHDOG", "fake"}});
    h.Start();
    h.MetricsPort();
    h.Command("settle");
    for (const auto& step : c.steps) {
      if (step.command) {
        h.Command(step.command);
      } else {
        // The newline at the end of the awaited EVENT texts excludes the start-up unfence, whose
        // line goes on with NODE_ID.
        h.Out().WaitFor(step.output, step.count);
      }
    }
    // With code 1 the daemon has to end by itself, so no signal is sent.
    if (c.code == 0) h.Signal(SIGTERM);
    EXPECT_EQ(h.Wait(), c.code);
    std::vector<std::string> fences;
    std::istringstream out(h.Out().All());
    for (std::string line; std::getline(out, line);) {
      // Skips the entry's unfence at start-up, the one with NODE_ID. The prefix is 19 characters
      // long, so "script fence EVENT=FENCE" gives "FENCE".
      if (line.rfind("script fence EVENT=", 0) == 0 && line.find("NODE_ID") == std::string::npos) {
        fences.push_back(line.substr(19));
      }
    }
    EXPECT_EQ(fences, c.fences);
    if (c.code == 1) {
      // Fenced before the entry's last records.
      std::vector<std::string> msgs;
      // The fence record may come from another component, so Messages, which keeps the entry's
      // records alone, would not do here.
      for (const auto& r : Records(h.Log())) {
        if (r.value("component", "") == "korvel_monitor" ||
            r["msg"] == "fence node since the key-value store is unavailable") {
          msgs.push_back(r["msg"]);
        }
      }
      // The fence record falls between the loop error and "stop" because the way out stops the
      // watchdog through its failure branch before it reaches the step that logs "stop".
      EXPECT_EQ(Only(msgs, {"idle loop returned error",
                            "fence node since the key-value store is unavailable", "stop", "exit"}),
                (std::vector<std::string>{"idle loop returned error",
                                          "fence node since the key-value store is unavailable",
                                          "stop", "exit"}));
    }
  }
}

// The whole daemon leading the cluster on the in-memory store, the other nodes played by the
// test host (heartbeats it keeps or lets expire, agents answering their inboxes), the master's
// hook scripts real. Each step is a command; "await" steps name the cluster's whole summary:
// stored lockout, lockout metric, nodes with their resources, transition, broken, and what
// the other nodes' agents received.
TEST(EntryTest, TheLeadingDaemonHandlesCrashesOfTheOtherNodes) {
  const std::string self = "0123456789abcdef=ok: ";
  const std::string grace = "timer 3333333333";
  struct Case {
    std::string name, nodes, perHour;
    std::vector<std::string> steps;
    std::vector<std::string> hooks;  // the master's runs in hooks.log, sorted
  } cases[] = {
      {"failover",
       "n2=r1,r2 n3=",
       "",
       {"await lockout=none metric=none " + self +
            "n2=ok:r1,r2 n3=ok: transition= broken= received=",
        "expire n2", grace,
        "await lockout=none metric=none " + self +
            "n2=ok: n3=ok:r1,r2 transition= broken= received=n2 execute_request reboot,n3 "
            "execute_request notify,n3 relocate_request"},
       {"node_crash n2", "notify NODE_CRASHED n2", "revoke c1 5", "schedule 2",
        "unregister r1 n2 n3 NODE_CRASHED", "unregister r2 n2 n3 NODE_CRASHED"}},
      {"crash storm",
       "n2=r2 n3=r3 n4=r4 n5=",
       "",
       {"await lockout=none metric=none " + self +
            "n2=ok:r2 n3=ok:r3 n4=ok:r4 n5=ok: transition= broken= received=",
        "expire n2", "later 1000000000", "expire n3", "later 1000000000", "expire n4", grace,
        "await lockout=soft metric=soft " + self +
            "n2=ok:r2 n3=ok:r3 n4=ok:r4 n5=ok: transition= broken= received=",
        "timer 60000000000",
        "await lockout=hard metric=hard " + self +
            "n2=ok:r2 n3=ok:r3 n4=ok:r4 n5=ok: transition= broken= received=",
        "return n2", "later 1000000000", "return n3", "later 1000000000", "return n4", grace,
        "await lockout=none metric=none " + self +
            "n2=ok:r2 n3=ok:r3 n4=ok:r4 n5=ok: transition= broken= received="},
       {}},
      {"per-hour suspension",
       "n2=r1,r2 n3=",
       "2",
       {"await lockout=none metric=none " + self +
            "n2=ok:r1,r2 n3=ok: transition= broken= received=",
        "expire n2", grace,
        "await lockout=none metric=none " + self +
            "n2=suspended:r1,r2 n3=ok: transition= broken= received=n3 execute_request notify",
        "resume n2",
        "await lockout=none metric=none " + self +
            "n2=ok:r1,r2 n3=ok: transition= broken= received=n3 execute_request notify"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    char tmpl[] = "/tmp/korvel-hooks-XXXXXX";
    const fs::path dir = ::mkdtemp(tmpl);
    std::map<std::string, std::string> env{
        {"KORVEL_TEST_IDLE", "real"},
        {"KORVEL_TEST_SEED", "heartbeat"},
        {"KORVEL_TEST_MASTER", korvel::korvel_monitor::WriteMasterHooks(dir).string()},
        {"KORVEL_TEST_NODES", c.nodes}};
    if (!c.perHour.empty()) env["KORVEL_TEST_PER_HOUR"] = c.perHour;
    Host h(env);
    h.Start();
    h.MetricsPort();
    for (const auto& step : c.steps) h.Command(step);
    h.Signal(SIGTERM);
    EXPECT_EQ(h.Wait(), 0);
    const std::string out = h.Out().All();
    for (const char* fault :
         {"await failed", "no crash grace armed", "no timer armed", "failed: ", "seed failed"}) {
      EXPECT_EQ(out.find(fault), std::string::npos) << out;
    }
    std::vector<std::string> hooks;
    std::istringstream log(ReadFile(dir / "hooks.log"));
    for (std::string line; std::getline(log, line);) {
      // This node's agent runs the broadcast's "notify" at its own pace.
      if (!line.starts_with("notify NODE_CRASH ")) hooks.push_back(line);
    }
    std::sort(hooks.begin(), hooks.end());
    EXPECT_EQ(hooks, c.hooks);
    fs::remove_all(dir);
  }
}

// The same daemon on the storage-cluster backend over the stand-in's engine, on the real
// clock: a node whose heartbeat the stand-in stops keeping fails over to the survivor.
TEST(EntryTest, TheLeadingDaemonFailsANodeOverOnTheStandIn) {
  char tmpl[] = "/tmp/korvel-hooks-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  Host h(std::map<std::string, std::string>{
      {"KORVEL_TEST_STORE", "sim"},
      {"KORVEL_TEST_MASTER", korvel::korvel_monitor::WriteMasterHooks(dir).string()},
      {"KORVEL_TEST_NODES", "n2=r1,r2 n3="}});
  h.Start();
  h.MetricsPort();
  h.Command("failover n2");
  h.Command(
      "await lockout=none metric=none 0123456789abcdef=ok: n2=ok: n3=ok:r1,r2 transition= "
      "broken= received=n2 execute_request reboot,n3 execute_request notify,n3 "
      "relocate_request");
  h.Signal(SIGTERM);
  EXPECT_EQ(h.Wait(), 0);
  const std::string out = h.Out().All();
  EXPECT_NE(out.find(" resources 2\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("failed"), std::string::npos) << out;
  fs::remove_all(dir);
}

}  // namespace
