// Runs the whole daemon entry in this process on the in-memory store, for the entry's tests.
// The environment picks the faults:
//   KORVEL_TEST_CONFIG   path of the local configuration file
//   KORVEL_TEST_STORE    "unreachable": the store never answers a cluster-status query
//   KORVEL_TEST_UNFENCE  "fail": the "fence" scripts fail
//   KORVEL_TEST_IDLE     "restart": the idle loop reports a key-value error that needs a new
//                        client; "reboot": it reports a reboot request
// Every script run is printed to standard output as "script <name> <env...>", and
// "client created" when the main client is made (the signal handlers are installed by
// then), and "metrics listening <port>" once /metrics is served.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cmd/korvel-monitor/entry.h"
#include "cmd/korvel-monitor/thread_stacks.h"
#include "pkg/keyvalue/backend/fake/client.h"
#include "pkg/keyvalue/backend/fake/faulty.h"
#include "pkg/keyvalue/error.h"
#include "pkg/korvel/monitor/daemon_errors.h"
#include "pkg/scripting/options.h"
#include "pkg/sighandler/sighandler.h"

namespace {

using namespace korvel;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

class PrintingScripts : public scripting::Interface {
 public:
  base::Error RunAll(const base::Context&, std::string_view name,
                     const std::vector<scripting::Op>& ops) override {
    scripting::ScriptOps applied;
    applied.Apply(ops);
    std::string line = "script " + std::string(name);
    for (const auto& e : applied.Environment) line += " " + e;
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    if (name == "fence" && Env("KORVEL_TEST_UNFENCE") == "fail") return base::New("fence failed");
    return nullptr;
  }
};

// Stands in for the idle loop: reports the configured error as soon as it has started.
class StandInIdleLoop : public loop::Loop {
 public:
  base::Chan<base::Error> Error() override { return errorch_; }
  base::Error Start(const base::Context&) override {
    const std::string mode = Env("KORVEL_TEST_IDLE");
    if (mode == "restart") errorch_.TrySend(keyvalue::NewRestartError(base::New("session lost")));
    if (mode == "reboot") errorch_.TrySend(monitor::NewRebootRequest({"REBOOT_REASON=test"}));
    return nullptr;
  }
  void Stop() override {}

 private:
  base::Chan<base::Error> errorch_{1};
};

class StandInBuilder : public loop::Builder {
 public:
  std::unique_ptr<loop::Loop> Build() override { return std::make_unique<StandInIdleLoop>(); }
};

}  // namespace

int main(int argc, char** argv) {
  korvel_monitor::SetDefaultThreadStack();
  sighandler::Setup();
  static PrintingScripts scripts;
  korvel_monitor::Options opts;
  opts.ConfigPath = Env("KORVEL_TEST_CONFIG");
  opts.Scripts = &scripts;
  opts.LockMemory = [] { return base::Error(); };
  opts.NewClient = [](const base::Context&, const keyvalue::config::Backend&)
      -> base::Result<std::shared_ptr<keyvalue::Interface>> {
    auto store = std::make_shared<keyvalue::fake::Client>();
    store->SetNode("0123456789abcdef", "10.0.0.1");
    auto faulty = std::make_shared<keyvalue::fake::Faulty>(store);
    if (Env("KORVEL_TEST_STORE") == "unreachable") {
      faulty->Inject(keyvalue::fake::Faulty::Op::ClusterStatus,
                     {.err = base::New("no metadata server answers")});
    }
    std::printf("client created\n");
    std::fflush(stdout);
    return faulty;
  };
  opts.IdleLoop = [](std::shared_ptr<keyvalue::Interface>) {
    return std::make_shared<StandInBuilder>();
  };
  opts.MetricsListeningForTest = [](int port) {
    std::printf("metrics listening %d\n", port);
    std::fflush(stdout);
  };
  int code = korvel_monitor::Run(argc, argv, opts);
  std::fflush(nullptr);
  _exit(code);
}
