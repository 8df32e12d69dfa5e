/*
 * Takes the daemon from its command line to an exit status. Run brings resources up one by one and
 * pushes the steps that undo them on a Deferred, so that a return at any later point unwinds just
 * what was built, in reverse. The stop handler reaches the main path by cancelling the root
 * context; the hang-up handler swaps the log file inside LogState, whose mutex orders that against
 * the final close. The status starts as failure and turns to 0 only when the last wait ends by
 * cancellation.
 */
#include "cmd/korvel-monitor/entry.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <vector>

#include "cmd/korvel-monitor/metrics_server.h"
#include "pkg/base/select.h"
#include "pkg/base/text.h"
#include "pkg/instrumentation/metrics.h"
#include "pkg/keyvalue/client/available.h"
#include "pkg/keyvalue/client/factory.h"
#include "pkg/korvel/commandline/local_config.h"
#include "pkg/korvel/monitor/config_monitor.h"
#include "pkg/korvel/monitor/daemon_errors.h"
#include "pkg/korvel/monitor/idle_loop.h"
#include "pkg/korvel/monitor/watchdog/watchdog.h"
#include "pkg/korvel/proto/capabilities.h"
#include "pkg/korvel/proto/version.h"
#include "pkg/logging/component.h"
#include "pkg/logging/logger.h"
#include "pkg/loop/backoff_timer.h"
#include "pkg/loop/guard.h"
#include "pkg/scripting/options.h"
#include "pkg/sighandler/sighandler.h"

namespace korvel::korvel_monitor {
namespace {

// Flushes by hand because _exit skips the stdio flush, the atexit handlers and the static
// destructors; buffered output to a pipe or file would be lost otherwise.
void DefaultExit(int code) {
  std::fflush(nullptr);
  ::_exit(code);
}

// MCL_FUTURE extends the lock to pages mapped later, so one call is enough for the life of the
// process. Run treats an error as a warning and goes on unlocked.
base::Error LockAllMemory() {
  if (::mlockall(MCL_CURRENT | MCL_FUTURE) != 0) {
    return base::Errorf("mlockall: {}", std::strerror(errno));
  }
  return nullptr;
}

struct Flags {
  std::string cluster;
  std::string prometheus = ":9601";
  std::vector<std::string> positional;
};

// Parses the command line: nullopt to go on, else the exit status.
std::optional<int> ParseFlags(int argc, char** argv, Flags& f) {
  CLI::App app("korvel-monitor", argc > 0 ? argv[0] : "korvel-monitor");
  app.add_option("-c,--cluster", f.cluster, "Name of belvarin cluster");
  app.add_option("-p,--prometheus", f.prometheus, "The address to bind the Prometheus endpoint to")
      ->capture_default_str();
  // Collected only to be refused with the usage text.
  app.add_option("args", f.positional)->group("");
  // CLI11 reports --help by throwing as well, so help takes this path too: app.exit prints it to
  // standard output and the status is 2, as for an unknown flag.
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return 2;
  }
  // An absent cluster and an empty one (-c "") look alike here and are both refused with 1.
  if (!f.positional.empty() || f.cluster.empty()) {
    std::string listing;
    CLI::Formatter formatter;
    for (const CLI::Option* opt : app.get_options()) {
      // The positional catch-all was put in the empty group, which keeps it out of this list.
      if (opt->get_group().empty()) continue;
      listing += formatter.make_option(opt, false);
    }
    std::fprintf(stderr, "usage: %s -c <cluster_name> [flags]\n", argc > 0 ? argv[0] : "");
    std::fprintf(stderr, "possible flags:\n%s", listing.c_str());
    return 1;
  }
  return std::nullopt;
}

// Writes one log line to fd, whole.
void WriteLine(int fd, std::string_view line) {
  // write may take only part of the line: of 100 bytes with 60 taken, the next turn sends the last
  // 40. An interrupted call is repeated; on other errors the rest of the line is dropped.
  while (!line.empty()) {
    ssize_t n = ::write(fd, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    line.remove_prefix(static_cast<size_t>(n));
  }
}

// The log file and the fields the hang-up handler repeats, shared between the entry, the
// hang-up task and the way out. The entry owns the file's descriptor (the logger writes to
// it through a function), so that a failing close is seen and reported.
class LogState {
 public:
  LogState(std::string path, std::function<int(int)> closeFile)
      : path_(std::move(path)), closeFile_(std::move(closeFile)) {}

  // Opens the log path and makes it the output; on failure prints to standard error and
  // logs there.
  bool Open() {
    std::lock_guard<std::mutex> l(mu_);
    return OpenLocked();
  }
  // Sends further records to standard error and closes the file.
  void Close() {
    // The output moves to standard error before the descriptor is closed, so a record logged
    // meanwhile still has an open target. A second call finds fd_ at -1 and closes nothing.
    std::lock_guard<std::mutex> l(mu_);
    logging::StandardLogger().SetOutputStderr();
    if (auto err = CloseLocked(fd_)) {
      std::fprintf(stderr, "failed to close the log file %s: %s\n", base::Quote(path_).c_str(),
                   err.Text().c_str());
    }
    fd_ = -1;
  }
  void SetLaunch(std::vector<logging::Field> f) {
    std::lock_guard<std::mutex> l(mu_);
    launch_ = std::move(f);
  }
  void SetStart(std::vector<logging::Field> f) {
    std::lock_guard<std::mutex> l(mu_);
    start_ = std::move(f);
  }
  // Runs on the hang-up handler while other tasks may be logging. The first record still lands in
  // the old file; those after the switch go to the new one, or to standard error if it could not
  // be opened.
  void Rotate(const logging::Entry& log, int sig) {
    log.WithField("signo", sig).Info("received signal");
    std::vector<logging::Field> fields;
    bool opened;
    base::Error closeErr;
    {
      std::lock_guard<std::mutex> l(mu_);
      // OpenLocked overwrites fd_ (with -1 on failure), so the old descriptor is saved first; it
      // is closed in both cases.
      const int previous = fd_;
      opened = OpenLocked();
      // Closed only after the switch, so that no record goes to a closed descriptor.
      closeErr = CloseLocked(previous);
      // Copied under the lock, since the entry may be setting the start fields at this moment, and
      // logged after its release.
      fields = launch_;
      fields.insert(fields.end(), start_.begin(), start_.end());
    }
    if (closeErr) {
      log.WithError(closeErr)
          .WithField("log_path", path_)
          .Warn("failed to close the rotated log file");
    }
    if (!opened) return;
    log.WithField("log_path", path_).Debug("successfully rotated log file");
    log.WithFields(std::move(fields)).Info("service startup parameters");
  }
  const std::string& Path() const { return path_; }

 private:
  // The caller holds mu_. O_CREAT makes a fresh file after a rename, O_APPEND puts each write at
  // the current end, and O_CLOEXEC keeps the descriptor out of programs the daemon executes.
  bool OpenLocked() {
    auto& logger = logging::StandardLogger();
    int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
      std::fprintf(stderr, "failed to open %s for logging: open %s: %s\n",
                   base::Quote(path_).c_str(), path_.c_str(), std::strerror(errno));
      logger.SetOutputStderr();
      fd_ = -1;
      return false;
    }
    // The lambda holds this descriptor by value, so it must be replaced as the output before the
    // descriptor is closed.
    logger.SetOutputFunc([fd](std::string_view line) { WriteLine(fd, line); });
    fd_ = fd;
    return true;
  }
  // A negative descriptor, meaning no open file, counts as success.
  base::Error CloseLocked(int fd) {
    if (fd < 0 || closeFile_(fd) == 0) return nullptr;
    return base::Errorf("close {}: {}", path_, std::strerror(errno));
  }

  const std::string path_;
  const std::function<int(int)> closeFile_;
  std::mutex mu_;  // guards everything below and every switch of the logger's output
  int fd_ = -1;    // the current log file; -1 while the records go to standard error
  std::vector<logging::Field> launch_;
  // Empty until the store has answered; a hang-up before that repeats the launch fields alone.
  std::vector<logging::Field> start_;
};

// Steps run on the way out, last registered first.
class Deferred {
 public:
  // Makes each return from the owning function, early or late, go through the steps.
  ~Deferred() { Run(); }
  void Push(std::function<void()> f) { steps_.push_back(std::move(f)); }
  void Run() {
    // Each step leaves the list before it is called, so a second Run does not repeat it.
    while (!steps_.empty()) {
      auto f = std::move(steps_.back());
      steps_.pop_back();
      f();
    }
  }

 private:
  std::vector<std::function<void()>> steps_;
};

std::string HostName(const logging::Entry& log) {
  char buf[256] = {};
  // A truncated name may come back without its terminator; the zeroed buffer and the byte held
  // back guarantee one. A failure gives an empty name in the start record, not an exit.
  if (::gethostname(buf, sizeof buf - 1) != 0) {
    log.WithError(base::Errorf("gethostname: {}", std::strerror(errno)))
        .Warn("failed to get the host name");
    return "";
  }
  return buf;
}

}  // namespace

int Run(int argc, char** argv, Options opts) {
  if (!opts.NewClient) opts.NewClient = keyvalue::client::NewFromConfig;
  if (!opts.LockMemory) opts.LockMemory = LockAllMemory;
  if (!opts.Registry) opts.Registry = instrumentation::Default().Registry();
  if (!opts.Exit) opts.Exit = DefaultExit;
  if (!opts.CloseFile) opts.CloseFile = ::close;
  if (!opts.IdleLoop) {
    // Copies the two pointers, so the factory does not refer back to opts.
    opts.IdleLoop = [scripts = opts.Scripts,
                     clock = opts.Clock](std::shared_ptr<keyvalue::Interface> client) {
      auto b = std::make_shared<monitor::IdleLoopBuilder>();
      b->Client = std::move(client);
      b->Scripts = scripts;
      b->Clock = clock;
      return b;
    };
  }

  Flags flags;
  if (auto code = ParseFlags(argc, argv, flags)) return *code;

  auto conf = commandline::ProvideLocalConfig(opts.ConfigPath, flags.cluster);
  if (!conf) return 1;

  // Nothing has been created on disk before this point: bad flags or a bad configuration leave no
  // log file.
  LogState logState(conf->LogDir + "/" + kLogFileName, opts.CloseFile);
  // The result is ignored: without a log file the daemon goes on with standard error, and a later
  // hang-up tries the path again.
  logState.Open();
  auto& logger = logging::StandardLogger();
  logger.SetFormatter(std::make_unique<logging::JSONFormatter>());
  logger.SetLevel(conf->DaemonLogLevel);

  // The way-out steps capture this by reference and so see its final value; the early returns
  // below leave it at 1.
  int status = 1;
  static const int kEntryInstance = 0;
  const logging::Entry log = logging::NewComponent("korvel_monitor", &kEntryInstance);

  std::vector<logging::Field> launch{
      {"cmdline", logging::Value::Strings(argv + (argc > 0 ? 1 : 0), argv + argc)},
      {"pid", static_cast<int64_t>(::getpid())}};
  log.WithFields(launch).Info("launch");
  logState.SetLaunch(launch);

  // Everything the way-out steps touch outlives them.
  std::unique_ptr<sighandler::Sighandler> stopHandler, hupHandler;
  std::shared_ptr<keyvalue::Interface> client;
  std::unique_ptr<watchdog::Watchdog> wd;
  std::unique_ptr<loop::Guard> guard;
  std::unique_ptr<MetricsServer> metrics;
  // Declared after the objects above, so its destructor runs the steps before those are destroyed.
  // A full run unwinds as: metrics server, loop guard, watchdog, "stop" record, client, signal
  // handlers, root context, "exit" record and log file.
  Deferred out;
  out.Push([&] {
    log.WithField("code", status).WithField("pid", static_cast<int64_t>(::getpid())).Info("exit");
    logState.Close();
  });

  auto [root, cancelRoot] = base::WithCancel(logging::NewChildContext(base::Background(), log));
  out.Push(cancelRoot);

  // The handler keeps its own copy of the cancel function: root and cancelRoot are declared after
  // out, so they are gone by the time the way-out steps uninstall the handlers.
  stopHandler = sighandler::New(
      [&, cancel = cancelRoot](int sig) {
        log.WithField("signo", sig).Debug("received signal");
        cancel();
      },
      {SIGINT, SIGTERM});
  hupHandler = sighandler::New([&](int sig) { logState.Rotate(log, sig); }, {SIGHUP});
  out.Push([&] {
    hupHandler->Uninstall();
    stopHandler->Uninstall();
  });

  loop::BackoffTimer bt(*opts.Clock);
  // Retries until a client is made. A stop signal during the wait ends it with status 1.
  for (;;) {
    auto c = opts.NewClient(root, conf->Backend);
    if (c) {
      client = std::move(*c);
      break;
    }
    bt.Start(root);
    if (!bt.Wait(root.Done())) return status;
    log.WithError(c.error()).Info(
        "try to re-create a key-value store client instance after previous error");
  }
  out.Push([&] { client->Close(); });

  if (keyvalue::client::WhenKvstoreAvailable(
          root, *client, [&] { log.Debug("kvstore connection is established"); }, *opts.Clock)) {
    return status;
  }

  const std::string nodeId = client->GetNodeId();
  const auto& caps = proto::SupportedCapabilities();
  std::vector<logging::Field> start{
      {"node_id", nodeId},
      {"node_ip", client->GetNodeAddress()},
      {"korvel_version", std::string(proto::PackageVersion)},
      {"capabilities", logging::Value::Strings(caps.begin(), caps.end())},
      {"hostname", HostName(log)}};
  log.WithFields(start).Info("start");
  logState.SetStart(start);
  // Pushed only now, so a "stop" record implies an earlier "start".
  out.Push([&] { log.Info("stop"); });

  log.Info("unfence node on start");
  // A failing script ends start-up here, before the watchdog exists, so its failure stop does not
  // run on the way out.
  if (opts.Scripts->RunAll(root, "fence",
                           {scripting::WithEnvironment({"EVENT=UNFENCE", "NODE_ID=" + nodeId}),
                            scripting::WithExecuteAll()})) {
    return status;
  }

  // One watchdog for the life of the process: it keeps watching (and its fenced state) while
  // the loops below are rebuilt, and a way out on an error fences a node that lost the
  // store, since nothing watches it until a new daemon reaches the store.
  wd = watchdog::NewWithClockAndScripts(
      client, monitor::GlobalConfigMonitor(),
      opts.WatchdogClockForTest ? *opts.WatchdogClockForTest : *opts.Clock, *opts.Scripts);
  wd->Start(root);
  out.Push([&] {
    if (status == 0) {
      wd->Stop();
    } else {
      wd->StopOnFailure();
    }
  });

  if (auto err = opts.LockMemory()) {
    log.WithError(err).Warn("failed to lock memory");
  } else {
    log.Debug("memory is locked");
  }

  guard = loop::NewGuard(opts.IdleLoop(client), *opts.Clock);
  guard->FatalAsyncErrors({monitor::daemonFatalErrors});
  // On failure the guard's Stop is not registered yet, while the watchdog's step is, and takes its
  // failure branch.
  if (auto err = guard->Start(root)) {
    log.WithError(err).Error("failed to start idle loop");
    return status;
  }
  out.Push([&] { guard->Stop(); });

  metrics = std::make_unique<MetricsServer>(flags.prometheus, opts.Registry, log,
                                            opts.MetricsListeningForTest);
  metrics->Serve();
  out.Push([&] {
    metrics->Shutdown();
    log.Debug("stop prometheus");
  });

  base::Error loopErr;
  bool stopped = false;
  // An empty optional from the error channel becomes a null error, which fails the cast below and
  // ends in the ordinary error return.
  base::Select()
      .Done(root, [&] { stopped = true; })
      .Recv(guard->Error(), [&](std::optional<base::Error> e) { loopErr = e ? *e : nullptr; })
      .Wait();
  if (stopped) {
    status = 0;
    return status;
  }
  // Only the request itself, not one wrapped in another error.
  if (const auto* reboot = dynamic_cast<const monitor::RebootRequest*>(loopErr.Value())) {
    log.Warn("rebooting node");
    // Closed before the scripts run, as they may take the node down; later records go to standard
    // error. The way-out steps have not run, so the watchdog and the metrics server are still up
    // meanwhile.
    logState.Close();
    auto err = opts.Scripts->RunAll(
        root, "reboot",
        {scripting::WithEnvironment(reboot->Environment), scripting::WithExecuteAll()});
    // Fatal then ends the process through Exit. When the scripts succeed, the record still carries
    // an explicit null "error" field.
    logger.SetExitFunc(opts.Exit);
    log.WithField("error", err ? logging::Value(err) : logging::Value(nullptr))
        .Fatal("reboot script exited with error");
    opts.Exit(1);  // not reached unless Exit returns
  }
  log.WithError(loopErr).Error("idle loop returned error");
  return status;
}

}  // namespace korvel::korvel_monitor
