// Runs the tool's entry in this process with the seams a test names in the environment:
//   KORVEL_TEST_CONFIG     path of the local configuration file
//   KORVEL_TEST_SYSLOG     system-log socket paths, separated by ":" (empty: none)
//   KORVEL_TEST_STORE      fixture of the in-memory store every client of the run shares:
//                          {"node_id", "node_address", "leader", "keys": [{"key", "value",
//                          "encode"}]}; with "encode" the value is stored zlib-compressed;
//                          "leader" names the node of the leading metadata server. Absent: empty.
//   KORVEL_TEST_STORE_OUT  where the store's content is written after the run, in the
//                          fixture's form (values under "/ha/korvel/" decoded), plus "puts":
//                          the options of every put ({"key", "create", "generation"})
//   KORVEL_TEST_FAULT      "restart:N": the first N probes fail with an error that needs a
//                          new client; "unreachable": the store never answers a probe;
//                          "concurrent": another writer changes "/ha/korvel/config" just
//                          before the tool's first write of it
//   KORVEL_TEST_READY      a file created when the first client is asked for (the interrupt
//                          handler of the run is installed by then)
//   KORVEL_TEST_WATCHED    "N:put:KEY=VALUE", "N:error:TEXT" or "N:report:PATH": once the run
//                          has opened its Nth watch, the host puts the key, ends the client's
//                          watches with that error, or creates the file
//   KORVEL_TEST_MASTER     "apply", "delete" or "never": a stand-in master answers the
//                          requests in the outboxes (see StandInMaster); absent: none
//   KORVEL_TEST_SCRIPTS    the hook-scripts directory; absent: the installation's
// It prints nothing itself: what reaches the streams is the tool's.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>

#include "cmd/korvel/entry.h"
#include "pkg/base/select.h"
#include "pkg/base/text.h"
#include "pkg/keyvalue/backend/fake/client.h"
#include "pkg/keyvalue/backend/fake/faulty.h"
#include "pkg/keyvalue/error.h"
#include "pkg/korvel/commandline/testing/standin_master.h"
#include "pkg/korvel/kvclient/zlib_stream.h"
#include "pkg/logging/logger.h"
#include "pkg/scripting/fake.h"
#include "pkg/sighandler/sighandler.h"

namespace {

using namespace korvel;
using json = nlohmann::json;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool Encoded(const std::string& key) { return base::HasPrefix(key, "/ha/korvel/"); }

// Passes a watcher through and reports each watch opened once it is registered.
class ReportingWatcher : public keyvalue::Watcher {
 public:
  ReportingWatcher(std::unique_ptr<keyvalue::Watcher> inner, std::function<void()> opened)
      : inner_(std::move(inner)), opened_(std::move(opened)) {}
  void Close() override { inner_->Close(); }
  base::Result<keyvalue::GetAndWatchResult> GetAndWatch(std::string_view key,
                                                        const keyvalue::KVOptions& opts) override {
    auto r = inner_->GetAndWatch(key, opts);
    if (r) opened_();
    return r;
  }
  base::Chan<keyvalue::KeyWatchEvent> Watch(std::string_view key,
                                            const keyvalue::KVOptions& opts) override {
    auto c = inner_->Watch(key, opts);
    opened_();
    return c;
  }

 private:
  std::unique_ptr<keyvalue::Watcher> inner_;
  std::function<void()> opened_;
};

// What KORVEL_TEST_WATCHED asks for, done once when the Nth watch of the run is open.
struct OnWatch {
  int after = 0;  // 0: nothing
  std::string action, arg;
  int opened = 0;  // guarded by the host's mutex

  static OnWatch Parse(const std::string& text) {
    OnWatch w;
    auto parts = base::Split(text, ":");
    if (parts.size() < 3) return w;
    w.after = std::atoi(parts[0].c_str());
    w.action = parts[1];
    w.arg = text.substr(parts[0].size() + parts[1].size() + 2);
    return w;
  }
};

// Records the options of every put that reaches the store.
class Recording : public keyvalue::fake::Faulty {
 public:
  Recording(std::shared_ptr<keyvalue::Interface> inner, json* puts, std::mutex* mu,
            bool* concurrent, OnWatch* onWatch)
      : Faulty(std::move(inner)),
        puts_(puts),
        mu_(mu),
        concurrent_(concurrent),
        onWatch_(onWatch) {}
  std::unique_ptr<keyvalue::Watcher> NewWatcher(const base::Context& ctx) override {
    return std::make_unique<ReportingWatcher>(Faulty::NewWatcher(ctx), [this] { Opened(); });
  }
  base::Error Put(const base::Context& ctx, std::string_view key, keyvalue::Bytes value,
                  const keyvalue::KVOptions& opts) override {
    keyvalue::KVOperation op;
    op.ApplyOptions(opts);
    {
      std::lock_guard<std::mutex> l(*mu_);
      puts_->push_back({{"key", key}, {"create", op.Create}, {"generation", op.ItemGeneration}});
      if (*concurrent_ && key == "/ha/korvel/config") {
        *concurrent_ = false;
        (void)Inner()->Put(ctx, key, value);
      }
    }
    return Faulty::Put(ctx, key, std::move(value), opts);
  }
  void Close() override {}

 private:
  void Opened() {
    std::lock_guard<std::mutex> l(*mu_);
    if (++onWatch_->opened != onWatch_->after) return;
    if (onWatch_->action == "put") {
      auto eq = onWatch_->arg.find('=');
      (void)Inner()->Put(base::Background(), onWatch_->arg.substr(0, eq),
                         onWatch_->arg.substr(eq == std::string::npos ? eq : eq + 1));
    } else if (onWatch_->action == "error") {
      InjectWatchError(base::New(onWatch_->arg));
    } else if (onWatch_->action == "report") {
      std::ofstream{onWatch_->arg};
    }
  }

  json* puts_;
  std::mutex* mu_;
  bool* concurrent_;
  OnWatch* onWatch_;
};

void Seed(keyvalue::fake::Client& store, const json& fixture) {
  store.SetNode(fixture.value("node_id", ""), fixture.value("node_address", ""));
  if (std::string leader = fixture.value("leader", ""); !leader.empty()) {
    store.SetMembers({keyvalue::Member{
        .Endpoints = {"127.0.0.1:1"}, .Status = keyvalue::MemberStatusLeader, .NodeId = leader}});
  }
  for (const auto& k : fixture.value("keys", json::array())) {
    std::string value = k.value("value", "");
    if (k.value("encode", false)) value = *kvclient::Deflate(value);
    (void)store.Put(base::Background(), k.value("key", ""), value);
  }
}

void Dump(keyvalue::fake::Client& store, const json& puts, const std::string& path) {
  json out = {{"node_id", store.GetNodeId()},
              {"node_address", store.GetNodeAddress()},
              {"keys", json::array()},
              {"puts", puts}};
  auto all = store.Get(base::Background(), "", {keyvalue::WithPrefix()});
  if (all) {
    all->Sort();
    for (const auto& kv : all->Kvs) {
      json k = {{"key", kv.Key}, {"value", kv.Value}, {"generation", kv.Generation}};
      if (Encoded(kv.Key)) {
        if (auto text = kvclient::Inflate(kv.Value)) {
          k["value"] = *text;
          k["encode"] = true;
        }
      }
      out["keys"].push_back(k);
    }
  }
  std::ofstream(path) << out.dump(1, '\t', false, json::error_handler_t::replace) << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  sighandler::Setup();
  logging::StandardLogger().SetLevel(logging::Level::Error);
  tool::Options opts;
  if (const char* p = std::getenv("KORVEL_TEST_CONFIG")) opts.ConfigPath = p;
  opts.SyslogPaths.clear();
  if (std::string s = Env("KORVEL_TEST_SYSLOG"); !s.empty()) opts.SyslogPaths = base::Split(s, ":");

  std::optional<scripting::DirScriptsForTest> scripts;
  if (std::string dir = Env("KORVEL_TEST_SCRIPTS"); !dir.empty()) {
    scripts.emplace(dir);
    opts.Scripts = &*scripts;
  }

  auto store = std::make_shared<keyvalue::fake::Client>();
  if (std::string f = Env("KORVEL_TEST_STORE"); !f.empty()) {
    std::ifstream in(f);
    Seed(*store, json::parse(in));
  }
  json puts = json::array();
  std::mutex mu;
  std::string fault = Env("KORVEL_TEST_FAULT");
  bool concurrent = fault == "concurrent";
  OnWatch onWatch = OnWatch::Parse(Env("KORVEL_TEST_WATCHED"));
  int restarts = base::HasPrefix(fault, "restart:") ? std::atoi(fault.c_str() + 8) : 0;
  opts.NewClient = [&](const base::Context& ctx, const keyvalue::config::Backend& b)
      -> base::Result<std::shared_ptr<keyvalue::Interface>> {
    if (std::string ready = Env("KORVEL_TEST_READY"); !ready.empty()) std::ofstream{ready};
    auto c = std::make_shared<Recording>(store, &puts, &mu, &concurrent, &onWatch);
    c->SetConfig(b);
    if (fault == "unreachable") {
      base::Select().Done(ctx, [] {}).Wait();
      return base::Unexpected(ctx.Err());
    }
    if (restarts > 0) {
      c->Inject(keyvalue::fake::Faulty::Op::ClusterStatus,
                {.err = keyvalue::NewRestartError(base::New("leader changed")), .times = 1});
      --restarts;
    }
    return std::shared_ptr<keyvalue::Interface>(c);
  };

  std::unique_ptr<commandline::testing::StandInMaster> master;
  using Mode = commandline::testing::StandInMaster::Mode;
  if (std::string m = Env("KORVEL_TEST_MASTER"); !m.empty()) {
    Mode mode = m == "apply" ? Mode::Apply : m == "delete" ? Mode::DeleteOnly : Mode::Never;
    master = std::make_unique<commandline::testing::StandInMaster>(store, mode);
    master->WaitReady();
  }
  int code = tool::Run(argc, argv, opts);
  if (master) master->Stop();
  if (std::string out = Env("KORVEL_TEST_STORE_OUT"); !out.empty()) Dump(*store, puts, out);
  std::fflush(nullptr);
  _exit(code);
}
