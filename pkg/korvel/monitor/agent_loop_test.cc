#include "pkg/korvel/monitor/agent_loop.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <set>

#include "pkg/keyvalue/backend/fake/client.h"
#include "pkg/keyvalue/backend/fake/faulty.h"
#include "pkg/korvel/annotations/annotations.h"
#include "pkg/korvel/globalstate/node.h"
#include "pkg/korvel/kvclient/boot/timestamp.h"
#include "pkg/korvel/kvclient/cluster/state.h"
#include "pkg/korvel/kvclient/codec.h"
#include "pkg/korvel/kvclient/keygen.h"
#include "pkg/korvel/kvclient/mailbox/mailbox.h"
#include "pkg/korvel/kvclient/records.h"
#include "pkg/korvel/monitor/agent_test_util.h"
#include "pkg/korvel/monitor/daemon_errors.h"
#include "pkg/korvel/monitor/request_outcome.h"
#include "pkg/korvel/monitor/testing/fake_config_monitor.h"
#include "pkg/logging/capture.h"
#include "pkg/scripting/fake.h"

namespace korvel::monitor {
namespace {

constexpr const char* kNode = "node-a";

// Decides whether a reboot request goes ahead (exists is true) or counts as stale (false).
struct FakeMarker : runtimeBootTimestamp {
  bool exists = true;
  base::Result<bool> Exists() override { return exists; }
  // Succeeds without touching exists, so the value a test chose holds for the whole run.
  base::Error Update() override { return nullptr; }
};

// One agent loop over an in-memory store (or, with a cluster name, the storage path with a
// mount-table fixture), real scripts in a temporary directory and a notification socket.
struct AgentEnv {
  // NOTIFY_SOCKET is process-wide, so two environments alive at once would share the socket of the
  // later one. Tests that need several build them one after another.
  AgentEnv() : sock(dir / "notify") {
    inner->SetNode(kNode, "10.0.0.1");
    setenv("NOTIFY_SOCKET", sock.path().c_str(), 1);
    config.Set(globalconf::PROBLEM_REPORT_SERVER_URL, globalconf::Value::OfText(""));
    config.Set(globalconf::PROBLEM_REPORT_LOCAL_STORE_SIZE_LIMIT, globalconf::Value::OfUint(0));
    // The source names cluster c1, the same name UseStorageBackend sets, and the clientid file
    // lies below that mount point. This is how a loop on the storage path arrives at client id 42.
    WriteFile(dir / "mounts", "belvarin://c1 " + (dir / "mnt") + " fuse rw 0 0\n");
    WriteFile(dir / "mnt/.marlox.info/clientid", "42\n");
    // Records the script's environment in a form that can be compared exactly: sorted, and without
    // PWD, which depends on the working directory. Each run overwrites the file, so it shows the
    // latest run.
    WriteScript(dir / "scripts/cluster-wide", "notify",
                "env | grep -v '^PWD=' | sort > \"" + (dir / "notified") + "\"");
    std::filesystem::create_directories(dir / "pr");
    std::filesystem::create_directories(dir / "cr");
  }
  ~AgentEnv() { unsetenv("NOTIFY_SOCKET"); }

  // The storage path: a client whose settings name cluster "c1".
  void UseStorageBackend() { faulty->SetConfig({.BelvarinKV = {{.ClusterName = "c1"}}}); }

  // Dereferences scripts at the time of the call, so a test that swaps in FakeScripts must do so
  // before Build.
  std::vector<AgentLoopOp> Options() {
    return {WithRuntimeBootTimestamp(marker),  WithScripts(*scripts),
            WithConfigMonitor(config),         WithProblemReportStorePath(dir / "pr"),
            WithCoredumpStorePath(dir / "cr"), WithMountTableForTest({.Path = dir / "mounts"})};
  }
  std::unique_ptr<loop::Loop> Build() { return AgentLoopBuilder(faulty, Options()).Build(); }

  // Writes a message into the own inbox and returns its id.
  std::string PutInbox(proto::InboxMessage msg) {
    auto kv = mailbox::PrepareInboxMessage(msg, kNode);
    EXPECT_TRUE(kv);
    // An Error is true when it holds a failure, so EXPECT_FALSE here, like ASSERT_FALSE around
    // Start, demands success. This method uses EXPECT because ASSERT needs a function returning
    // void.
    EXPECT_FALSE(inner->Put(base::Background(), kv->Key, kv->Value));
    // Keeps what follows the last slash: a key ending in "/17" gives "17", and InboxKey joins it
    // to the prefix again.
    return kv->Key.substr(kv->Key.rfind('/') + 1);
  }
  std::string InboxKey(const std::string& id) {
    return kvclient::KeyGen::InboxKey(kNode) + "/" + id;
  }
  // A failed read counts as absent, just like an empty result.
  bool Exists(const std::string& key) {
    auto r = inner->Get(base::Background(), key);
    return r && !r->Kvs.empty();
  }
  std::vector<proto::OutboxMessage> Outbox() {
    std::vector<proto::OutboxMessage> out;
    auto r = inner->Get(base::Background(), kvclient::KeyGen::OutboxKey(kNode),
                        {keyvalue::WithPrefix()});
    for (const auto& kv : r->Kvs) {
      proto::OutboxMessage m;
      EXPECT_FALSE(kvclient::Unmarshal(kv.Value, m));
      out.push_back(m);
    }
    return out;
  }
  // Waits until the key is deleted, watching from before the action that deletes it.
  struct DeleteWatch {
    std::unique_ptr<keyvalue::Watcher> w;
    base::Chan<keyvalue::KeyWatchEvent> ch;
    std::set<std::string> deleted;  // seen while waiting for others: deletions come in any order
    // Returns at once for a key already in deleted. Waiting for A and then B therefore works even
    // if B went first: B's event was stored while A was awaited.
    void Wait(const std::string& key) {
      // The minute covers the whole call, not a single event, so a stream of unrelated events
      // can't extend it.
      auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::minutes(1));
      while (!deleted.contains(key)) {
        auto ev = ch.Recv(ctx);
        // On a timeout this leaves Wait but not the calling test, which carries on with a failure
        // recorded.
        ASSERT_TRUE(ev) << "not deleted: " << key;
        // Other events under the prefix, such as the test's own put, are passed over.
        if (ev->Type == keyvalue::KeyDeleted && ev->KV) deleted.insert(ev->KV->Key);
      }
    }
  };
  // Open it before the put, or before Start for messages stored earlier. A watch opened later
  // could miss the deletion and Wait would run into its timeout.
  DeleteWatch WatchInbox() {
    DeleteWatch d{inner->NewWatcher(base::Background()), {}};
    d.ch = d.w->Watch(kvclient::KeyGen::InboxKey(kNode), {keyvalue::WithPrefix()});
    return d;
  }
  // Writes the leader in two places: as a node of the cluster state, whose annotations carry the
  // capabilities, and as the member with leader status. Call it before Start, so the loop finds
  // both.
  void StoreLeader(const std::string& leader, proto::Capabilities caps) {
    auto c = globalstate::NewCluster();
    proto::Annotations ann;
    ann.SetCapabilities(caps);
    c.Nodes[leader] = globalstate::NewNodeBuilder().Annotations(ann).Build();
    ASSERT_FALSE(cluster::StoreState(base::Background(), *inner, c));
    inner->SetMembers({{{"e1"}, keyvalue::MemberStatusLeader, leader}});
  }

  testing::TempDir dir;
  // Members are built in declaration order: the socket path needs dir, and faulty below wraps
  // inner, so neither pair may be swapped.
  NotifySocket sock;
  std::shared_ptr<keyvalue::fake::Client> inner = std::make_shared<keyvalue::fake::Client>();
  std::shared_ptr<keyvalue::fake::Faulty> faulty = std::make_shared<keyvalue::fake::Faulty>(inner);
  FakeMarker marker;
  testing::FakeConfigMonitor config;
  std::unique_ptr<scripting::Interface> scripts =
      std::make_unique<DirScripts>(dir.path() + "/scripts");
};

// Gives a TEST_F one fresh environment. Tests whose rounds need separate stores use TEST and
// create an AgentEnv per round.
struct LoopFixture : ::testing::Test, AgentEnv {};

proto::InboxMessage Msg(std::string_view type, std::function<void(proto::InboxData&)> fill);

// Puts a notify request and waits until the loop took it: the loop is still running.
void PutInboxAndWaitNotify(AgentEnv& env) {
  logging::CaptureForTest cap;
  auto watch = env.WatchInbox();
  std::string id = env.PutInbox(Msg(proto::kExecuteRequest, [](auto& d) {
    d.ExecuteRequest = proto::ExecuteRequest{"notify", {}};
  }));
  watch.Wait(env.InboxKey(id));
}

// The type and the payload are set independently, so a fill that does nothing yields a message
// whose type has no matching payload; the "malformed" case relies on that.
proto::InboxMessage Msg(std::string_view type, std::function<void(proto::InboxData&)> fill) {
  auto m = proto::NewInboxMessage(proto::BaseCapabilities(), std::string(type));
  fill(m.Data);
  return m;
}

// One loop takes all the cases in turn, which also shows that a rejected message doesn't keep it
// from handling the next. Rejected or run, a message ends up deleted, so the cases are told apart
// by their log records.
TEST_F(LoopFixture, InboxMessageMapping) {
  struct Case {
    const char* name;
    proto::InboxMessage msg;
    // Has to be logged exactly once while the case runs.
    const char* record;
    const char* error;  // the record's error field, when it has one
  };
  const Case cases[] = {
      {"relocate without source",
       Msg(proto::kRelocateRequest,
           [](auto& d) {
             d.RelocateRequest = proto::RelocateRequest{"", {{"r-1", {}}}};
           }),
       "failed to validate inbox message, delete it", "required fields are empty"},
      {"unregister without target",
       Msg(proto::kUnregisterRequest,
           [](auto& d) {
             d.UnregisterRequest = proto::UnregisterRequest{"", {{"r-1", {}}}};
           }),
       "failed to validate inbox message, delete it", "required fields are empty"},
      {"malformed", Msg(proto::kRelocateRequest, [](auto&) {}),
       "failed to validate inbox message, delete it", "malformed \"relocate_request\" message"},
      {"unknown script",
       Msg(proto::kExecuteRequest,
           [](auto& d) {
             d.ExecuteRequest = proto::ExecuteRequest{"fence", {}};
           }),
       "unknown script name", nullptr},
      {"notify",
       Msg(proto::kExecuteRequest,
           [](auto& d) {
             d.ExecuteRequest = proto::ExecuteRequest{"notify", {"EVENT=X"}};
           }),
       "handle execute request", nullptr},
      {"foreign init reply",
       Msg(proto::kAgentInitReply, [](auto& d) { d.AgentInitReply = proto::AgentInitReply{"7"}; }),
       "client id mismatch", nullptr},
      {"bad problem report",
       Msg(proto::kProblemReportRequest,
           [](auto& d) {
             d.ProblemReportRequest = proto::ProblemReportRequest{};
             d.ProblemReportRequest->Actions.push_back({});
           }),
       "failed to validate inbox message, delete it", nullptr},
  };
  auto loop = Build();
  ASSERT_FALSE(loop->Start(base::Background()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case keeps records of earlier cases out of the count; several cases
    // expect the same text.
    logging::CaptureForTest cap;
    auto watch = WatchInbox();
    std::string id = PutInbox(c.msg);
    watch.Wait(InboxKey(id));
    auto rec = cap.Find(c.record);
    ASSERT_EQ(rec.size(), 1u);
    if (c.error) {
      EXPECT_EQ(rec[0].Find("error")->Text(), c.error);
    }
    EXPECT_TRUE(cap.Has("receive inbox message"));
  }
  // Only the "notify" case gets as far as running the script. The exact match also shows that the
  // test process's own variables, NOTIFY_SOCKET among them, aren't passed on to it.
  EXPECT_EQ(ReadFile(dir / "notified"), "EVENT=X\nX_KORVEL_CALLER=1\n");
  // Rejected messages are logged and deleted but not raised as errors of the loop.
  EXPECT_FALSE(loop->Error().TryRecv());
  loop->Stop();
}

TEST_F(LoopFixture, RelocateAnswersWithTrimmedMessage) {
  WriteScript(dir / "scripts", "relocate", "exit 0");
  auto loop = Build();
  ASSERT_FALSE(loop->Start(base::Background()));
  auto watch = WatchInbox();
  std::string id = PutInbox(Msg(proto::kRelocateRequest, [](auto& d) {
    d.RelocateRequest = proto::RelocateRequest{"node-b", {{"r-1", {1, "/p", std::nullopt}}}};
  }));
  // The reply is written before the request is deleted, so once the deletion is seen the outbox
  // can be read without further waiting.
  watch.Wait(InboxKey(id));
  auto out = Outbox();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Type, "relocation_reply");
  EXPECT_EQ(out[0].Data.RelocationReply->Results.at("r-1").Status, "relocation_ok");
  loop->Stop();
}

TEST_F(LoopFixture, FailedReplyWriteLeavesMessageUntrimmed) {
  WriteScript(dir / "scripts", "unregister", "exit 0");
  auto loop = Build();
  ASSERT_FALSE(loop->Start(base::Background()));
  // Injected after Start so that it can't hit a write made while starting. PutInbox below writes
  // through inner and isn't affected, which leaves the reply as the write that fails.
  faulty->Inject(keyvalue::fake::Faulty::Op::Put, {.err = base::New("store is gone")});
  logging::CaptureForTest cap;
  std::string id = PutInbox(Msg(proto::kUnregisterRequest, [](auto& d) {
    d.UnregisterRequest = proto::UnregisterRequest{"node-b", {{"r-1", {}}}};
  }));
  auto err = loop->Error().Recv();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "store is gone");
  EXPECT_TRUE(cap.Has("failed to send reply message"));
  // Stopping first ensures that no handler is still changing the store when it is read.
  loop->Stop();
  auto r = inner->Get(base::Background(), InboxKey(id));
  ASSERT_EQ(r->Kvs.size(), 1u);
  // The message keeps its content as well as its key: without a stored reply the request must not
  // be lost.
  EXPECT_FALSE(r->Kvs[0].Value.empty());
  EXPECT_TRUE(Outbox().empty());
}

TEST(AgentLoopTest, InitialBatchBeforeRebootBecomesDrops) {
  // A reboot that goes ahead cancels the request context, so whether the drops' deletions
  // still reach the store is open (they are dropped again after the boot), and the messages
  // after it wait for the next boot; a stale reboot cancels nothing, every drop is deleted
  // and the messages after it run.
  for (bool reboots : {true, false}) {
    SCOPED_TRACE(reboots ? "reboot goes ahead" : "reboot is stale");
    AgentEnv env;
    // Selects the round: true lets the reboot go ahead, false makes it stale.
    env.marker.exists = reboots;
    auto& dir = env.dir;
    // The scripts leave a file behind, so the checks at the end can tell whether each one ran.
    WriteScript(dir / "scripts", "relocate", "touch \"" + (dir / "relocated") + "\"");
    WriteScript(dir / "scripts", "unregister", "touch \"" + (dir / "unregistered") + "\"");
    ASSERT_FALSE(boot::PutTimestamp(base::Background(), *env.inner, "42"));
    // All four messages are stored before Start and so form the initial batch, in this order:
    // relocate, report, reboot, unregister. Moving the reboot would change which ones are dropped.
    std::string reloc = env.PutInbox(Msg(proto::kRelocateRequest, [](auto& d) {
      d.RelocateRequest = proto::RelocateRequest{"node-b", {{"r-1", {}}}};
    }));
    std::string pr = env.PutInbox(Msg(proto::kProblemReportRequest, [](auto& d) {
      d.ProblemReportRequest = proto::ProblemReportRequest{};
    }));
    std::string rb = env.PutInbox(Msg(proto::kRebootRequest, [](auto& d) {
      d.RebootRequest =
          proto::RebootRequest{proto::ExecuteRequest{"reboot", {"R=1"}}, std::nullopt};
    }));
    std::string unreg = env.PutInbox(Msg(proto::kUnregisterRequest, [](auto& d) {
      d.UnregisterRequest = proto::UnregisterRequest{"node-b", {{"r-1", {}}}};
    }));
    logging::CaptureForTest cap;
    auto watch = env.WatchInbox();
    auto loop = env.Build();
    ASSERT_FALSE(loop->Start(base::Background()));
    if (reboots) {
      auto err = loop->Error().Recv();
      ASSERT_TRUE(err);
      // A reboot reaches the caller as an error on the channel, carrying the environment for the
      // reboot script. outcomeAs gives null for an error of another kind.
      auto* req = outcomeAs<RebootRequest>(*err);
      ASSERT_NE(req, nullptr) << err->Text();
      EXPECT_EQ(req->Environment, std::vector<std::string>{"R=1"});
    } else {
      watch.Wait(env.InboxKey(reloc));
      watch.Wait(env.InboxKey(pr));
      watch.Wait(env.InboxKey(rb));
      watch.Wait(env.InboxKey(unreg));
    }
    loop->Stop();  // returns only once the dropped report released its hold
    // The two are the relocate and the report, which stand before the reboot. They are dropped in
    // both rounds, even when the reboot turns out to be stale.
    EXPECT_EQ(cap.Find("delete initial event, received before reboot request").size(), 2u);
    // With a reboot, its request and the unregister behind it stay in the inbox; with a stale one
    // both are gone.
    EXPECT_EQ(env.Exists(env.InboxKey(rb)), reboots);
    EXPECT_EQ(env.Exists(env.InboxKey(unreg)), reboots);
    EXPECT_FALSE(std::filesystem::exists(dir / "relocated"));
    // Runs exactly in the stale round, where the batch continues past the reboot request.
    EXPECT_EQ(std::filesystem::exists(dir / "unregistered"), !reboots);
    EXPECT_TRUE(testing::Archives(dir / "pr", "report-").empty());
  }
}

// The reverse order of the previous test: here the relocate comes after the reboot request, so it
// must run and be answered instead of being dropped.
TEST_F(LoopFixture, MessagesBehindAStaleRebootRequestRun) {
  marker.exists = false;  // the request is stale: no reboot
  WriteScript(dir / "scripts", "relocate", "touch \"" + (dir / "relocated") + "\"");
  std::string rb = PutInbox(Msg(proto::kRebootRequest, [](auto& d) {
    d.RebootRequest = proto::RebootRequest{proto::ExecuteRequest{"reboot", {}}, std::nullopt};
  }));
  std::string reloc = PutInbox(Msg(proto::kRelocateRequest, [](auto& d) {
    d.RelocateRequest = proto::RelocateRequest{"node-b", {{"r-1", {}}}};
  }));
  // Opening the watch after the puts is fine here, since nothing can delete the messages until the
  // loop starts.
  auto watch = WatchInbox();
  auto loop = Build();
  ASSERT_FALSE(loop->Start(base::Background()));
  watch.Wait(InboxKey(rb));
  watch.Wait(InboxKey(reloc));
  loop->Stop();
  EXPECT_TRUE(std::filesystem::exists(dir / "relocated"));
  auto out = Outbox();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Type, "relocation_reply");
  EXPECT_FALSE(loop->Error().TryRecv());
}

TEST_F(LoopFixture, ARebootWhileARelocateRunsKeepsTheErrorChannelAndTheMessage) {
  auto held = std::make_unique<scripting::FakeScripts>();
  // Held calls don't return by themselves, which keeps the relocate in flight when the reboot
  // request arrives.
  held->HoldCalls();
  // Ownership moves into scripts on the next line; the raw pointer keeps the fake's call channel
  // reachable.
  auto* fake = held.get();
  scripts = std::move(held);
  ASSERT_FALSE(boot::PutTimestamp(base::Background(), *inner, "42"));
  auto loop = Build();
  ASSERT_FALSE(loop->Start(base::Background()));
  std::string reloc = PutInbox(Msg(proto::kRelocateRequest, [](auto& d) {
    d.RelocateRequest = proto::RelocateRequest{"node-b", {{"r-1", {}}}};
  }));
  ASSERT_TRUE(fake->calls.Recv());  // the relocate script runs
  // The relocate's deletion, cut short by the reboot, must not take the error channel.
  faulty->Inject(keyvalue::fake::Faulty::Op::Delete, {.err = base::New("store is gone")});
  std::string rb = PutInbox(Msg(proto::kExecuteRequest, [](auto& d) {
    d.ExecuteRequest = proto::ExecuteRequest{"reboot", {"R=3"}};
  }));
  auto err = loop->Error().Recv();
  ASSERT_TRUE(err);
  ASSERT_NE(outcomeAs<RebootRequest>(*err), nullptr) << err->Text();
  loop->Stop();
  // Stop has joined the relocate by now, so an error it raised late would be waiting in the
  // channel.
  auto leftover = loop->Error().TryRecv();
  EXPECT_FALSE(leftover) << leftover->Text();
  // The interrupted relocate leaves its request in the inbox and writes no reply, so the work can
  // be taken up again.
  EXPECT_TRUE(Exists(InboxKey(reloc)));
  EXPECT_TRUE(Exists(InboxKey(rb)));
  EXPECT_TRUE(Outbox().empty());
}

TEST_F(LoopFixture, RebootWithProblemReport) {
  // This script leaves one file in its work directory while postcrash leaves none, which is why
  // the checks below expect a core archive and no post archive.
  WriteScript(dir / "scripts", "coredump", "echo core > \"$WORK_DIR/core.1\"");
  WriteScript(dir / "scripts", "postcrash", "exit 0");
  ASSERT_FALSE(boot::PutTimestamp(base::Background(), *inner, "42"));
  auto rebootMsg = Msg(proto::kRebootRequest, [](auto& d) {
    d.RebootRequest = proto::RebootRequest{proto::ExecuteRequest{"reboot", {}},
                                           proto::ProblemReportRequest{.Coredump = true}};
  });
  struct Case {
    const char* name;
    bool marker;
    bool reboots;
  };
  // The skipped round has to come first. The other one leaves its two messages in the inbox, and
  // the next loop over the same store would pick them up.
  for (const Case& c : {Case{"skipped", false, false}, Case{"goes ahead", true, true}}) {
    SCOPED_TRACE(c.name);
    // Empties both stores, so the archive counts belong to the current round.
    for (const char* store : {"pr", "cr"}) {
      std::filesystem::remove_all(dir / store);
      std::filesystem::create_directories(dir / store);
    }
    marker.exists = c.marker;
    auto watch = WatchInbox();
    std::string id = PutInbox(rebootMsg);
    logging::CaptureForTest cap;
    auto loop = Build();
    ASSERT_FALSE(loop->Start(base::Background()));
    if (c.reboots) {
      auto err = loop->Error().Recv();
      ASSERT_TRUE(err);
      EXPECT_NE(outcomeAs<RebootRequest>(*err), nullptr) << err->Text();
      // The watcher is stopped: a later message is not taken.
      std::string later = PutInbox(Msg(proto::kExecuteRequest, [](auto& d) {
        d.ExecuteRequest = proto::ExecuteRequest{"notify", {}};
      }));
      loop->Stop();  // returns once the problem-report hold is released
      EXPECT_TRUE(Exists(InboxKey(id)));
      EXPECT_TRUE(Exists(InboxKey(later)));
      // When the reboot goes ahead, the attached report is cut down to the core dump; no full
      // report archive is made.
      EXPECT_EQ(testing::Archives(dir / "pr", "report-").size(), 0u);
      EXPECT_EQ(testing::Archives(dir / "cr", "core-").size(), 1u);
      EXPECT_EQ(testing::Archives(dir / "cr", "post-").size(), 0u);
    } else {
      watch.Wait(InboxKey(id));
      loop->Stop();
      // A stale reboot still gets its attached report, this time as a full archive.
      EXPECT_EQ(testing::Archives(dir / "pr", "report-").size(), 1u);
      EXPECT_TRUE(
          cap.Has("ignoring node reboot request since runtime boot timestamp file doesn't exist"));
    }
  }
}

// A crashed node comes back to a reboot order with its report waiting in the inbox: going
// ahead, the reboot cancels the start handshake still waiting on the store, and the
// coredump that runs before the reboot must finish rather than die with the loop.
TEST_F(LoopFixture, InitialRebootKeepsItsCoredumpWhenItCutsTheHandshake) {
  UseStorageBackend();
  WriteScript(dir / "scripts", "coredump", "sleep 0.3; echo core > \"$WORK_DIR/core.1\"");
  WriteScript(dir / "scripts", "postcrash", "exit 0");
  ASSERT_FALSE(boot::PutTimestamp(base::Background(), *inner, "42"));
  faulty->Inject(keyvalue::fake::Faulty::Op::ClusterStatus,
                 {.err = base::New("not reached"), .hold = true});
  PutInbox(Msg(proto::kRebootRequest, [](auto& d) {
    d.RebootRequest = proto::RebootRequest{proto::ExecuteRequest{"reboot", {}},
                                           proto::ProblemReportRequest{.Coredump = true}};
  }));
  logging::CaptureForTest cap;
  auto loop = Build();
  ASSERT_FALSE(loop->Start(base::Background()));
  auto err = loop->Error().Recv();
  ASSERT_TRUE(err);
  EXPECT_NE(outcomeAs<RebootRequest>(*err), nullptr) << err->Text();
  loop->Stop();
  EXPECT_EQ(testing::Archives(dir / "cr", "core-").size(), 1u);
  EXPECT_FALSE(cap.Has("failed to process coredump request"));
}

// Unlike a reboot request with an attached report, a reboot asked for by an execute request leaves
// the inbox watcher running, so the notify request sent afterwards is still handled.
TEST_F(LoopFixture, RebootWithoutReportKeepsWatching) {
  ASSERT_FALSE(boot::PutTimestamp(base::Background(), *inner, "42"));
  auto loop = Build();
  ASSERT_FALSE(loop->Start(base::Background()));
  std::string id = PutInbox(Msg(proto::kExecuteRequest, [](auto& d) {
    d.ExecuteRequest = proto::ExecuteRequest{"reboot", {"R=2"}};
  }));
  auto err = loop->Error().Recv();
  ASSERT_TRUE(err);
  EXPECT_EQ(outcomeAs<RebootRequest>(*err)->Environment, std::vector<std::string>{"R=2"});
  // Opened after the reboot outcome, so a record of the first execute request can't satisfy the
  // wait below.
  logging::CaptureForTest cap;
  PutInbox(Msg(proto::kExecuteRequest, [](auto& d) {
    d.ExecuteRequest = proto::ExecuteRequest{"notify", {}};
  }));
  cap.WaitFor("handle execute request");
  loop->Stop();
  EXPECT_TRUE(Exists(InboxKey(id)));
}

TEST_F(LoopFixture, ProblemReportRequestIsCollected) {
  WriteFile(dir / "collected.txt", "hello");
  auto loop = Build();
  ASSERT_FALSE(loop->Start(base::Background()));
  auto watch = WatchInbox();
  std::string id = PutInbox(Msg(proto::kProblemReportRequest, [&](auto& d) {
    d.ProblemReportRequest = proto::ProblemReportRequest{.Files = {dir / "collected.txt"}};
  }));
  watch.Wait(InboxKey(id));
  // Stop waits for a running report, so the archive is complete when the store is listed.
  loop->Stop();
  auto archives = testing::Archives(dir / "pr", "report-");
  ASSERT_EQ(archives.size(), 1u);
  auto names = testing::Names(testing::ReadArchive(archives[0], false));
  EXPECT_NE(std::find(names.begin(), names.end(), ".report/metadata.json"), names.end());
}

// The agent asks the leader for permission when three things hold: the store names a cluster, the
// leader is another node, and that leader has the ob:air capability. The rows break one condition
// at a time, and the last meets all three.
TEST(AgentLoopTest, Handshake) {
  struct Case {
    const char* name;
    bool storage;
    const char* leader;
    proto::Capabilities leaderCaps;
    bool ready;  // readiness sent at once
    bool init;   // agent_init_request written, readiness after the reply
  };
  const Case cases[] = {
      {"in-memory backend", false, "node-l", {"basic", "ob:air"}, false, false},
      {"own leader", true, kNode, {"basic", "ob:air"}, true, false},
      {"leader without ob:air", true, "node-l", {"basic"}, true, false},
      {"leader with ob:air", true, "node-l", {"basic", "ob:air"}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentEnv env;
    if (c.storage) env.UseStorageBackend();
    env.StoreLeader(c.leader, c.leaderCaps);
    auto watch = env.WatchInbox();
    auto loop = env.Build();
    ASSERT_FALSE(loop->Start(base::Background()));
    // The storage path reads the id from the mounted clientid file; the in-memory backend has no
    // mount and reports a fixed id.
    EXPECT_EQ(static_cast<AgentLoop*>(loop.get())->clientIdForTest(), c.storage ? "42" : "fake-id");
    if (c.ready) {
      EXPECT_EQ(env.sock.Receive(), "READY=1");
    }
    if (c.init) {
      // The request reaches the outbox; the reply with our client id makes the agent ready.
      std::vector<proto::OutboxMessage> out;
      // Watching first and reading second leaves no gap: a request written earlier shows up in the
      // read, a later one arrives as an event.
      auto w = env.inner->NewWatcher(base::Background());
      auto ch = w->Watch(kvclient::KeyGen::OutboxKey(kNode), {keyvalue::WithPrefix()});
      out = env.Outbox();
      if (out.empty()) {
        ASSERT_TRUE(ch.Recv());
        out = env.Outbox();
      }
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out[0].Type, "agent_init_request");
      EXPECT_EQ(out[0].Data.AgentInitRequest->ClientId, "42");
      std::string id = env.PutInbox(Msg(
          proto::kAgentInitReply, [](auto& d) { d.AgentInitReply = proto::AgentInitReply{"42"}; }));
      EXPECT_EQ(env.sock.Receive(), "READY=1");
      watch.Wait(env.InboxKey(id));
    }
    loop->Stop();
    // Readiness is sent at most once, and for the in-memory row not at all.
    EXPECT_FALSE(env.sock.TryReceive());
    if (!c.init) {
      EXPECT_TRUE(env.Outbox().empty());
    }
    auto leftover = loop->Error().TryRecv();
    EXPECT_FALSE(leftover) << leftover->Text();
  }
}

TEST(AgentLoopTest, WithoutServiceManagerRunsOn) {
  // An unset variable and one set to an empty text must behave alike. The constructor has already
  // exported a socket path, so it is overridden here, before the loop is built.
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    AgentEnv env;
    if (value) {
      setenv("NOTIFY_SOCKET", value, 1);
    } else {
      unsetenv("NOTIFY_SOCKET");
    }
    env.UseStorageBackend();
    // With the node as its own leader no reply is awaited, so the loop gets to the notification
    // right after starting.
    env.StoreLeader(kNode, {"basic"});
    logging::CaptureForTest cap;
    auto loop = env.Build();
    ASSERT_FALSE(loop->Start(base::Background()));
    cap.WaitFor("systemd notification is not supported");
    PutInboxAndWaitNotify(env);
    loop->Stop();
    EXPECT_FALSE(loop->Error().TryRecv());
  }
}

TEST_F(LoopFixture, ClientIdZeroFailsStart) {
  UseStorageBackend();
  // Replaces the id 42 written by the constructor; the storage path rejects zero.
  WriteFile(dir / "mnt/.marlox.info/clientid", "0\n");
  logging::CaptureForTest cap;
  auto loop = Build();
  base::Error err = loop->Start(base::Background());
  EXPECT_EQ(err.Text(), "invalid client id");
  auto rec = cap.Find("invalid client id");
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0].Find("client_id")->Text(), "0");
  // Nothing it started outlives the failed start: the followers have unsubscribed.
  EXPECT_EQ(config.Subscribers(), 0u);
}

TEST_F(LoopFixture, InboxWatcherFailureIsReported) {
  auto loop = Build();
  ASSERT_FALSE(loop->Start(base::Background()));
  // Injected after Start, so it breaks a watch that is already running rather than the start
  // itself.
  faulty->InjectWatchError(base::New("watch broke"));
  auto err = loop->Error().Recv();
  ASSERT_TRUE(err);
  // The channel carries the loop's own message, not the text of the injected cause.
  EXPECT_EQ(err->Text(), "inbox watcher failed");
  loop->Stop();
}

TEST_F(LoopFixture, StopWhileRequestsRunJoinsEverything) {
  auto held = std::make_unique<scripting::FakeScripts>();
  held->HoldCalls();
  auto* fake = held.get();
  scripts = std::move(held);
  auto loop = Build();
  ASSERT_FALSE(loop->Start(base::Background()));
  PutInbox(Msg(proto::kRelocateRequest, [](auto& d) {
    d.RelocateRequest = proto::RelocateRequest{"node-b", {{"r-1", {}}, {"r-2", {}}}};
  }));
  PutInbox(Msg(proto::kExecuteRequest, [](auto& d) {
    d.ExecuteRequest = proto::ExecuteRequest{"notify", {}};
  }));
  // The notify script and as many relocate scripts as there are workers; with one worker
  // the second resource waits for it.
  const size_t calls = 1 + std::min<size_t>(2, availableProcessors());
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::minutes(1));
  // With one processor calls is 1 + 1 = 2, with two or more it is 1 + 2 = 3. Receiving them all
  // proves that the scripts are running when Stop is called.
  for (size_t i = 0; i < calls; ++i) ASSERT_TRUE(fake->calls.Recv(ctx));
  // The held calls have to be cancelled for this to return, and being cancelled must not count as
  // an error.
  loop->Stop();
  EXPECT_FALSE(loop->Error().TryRecv());
}

}  // namespace
}  // namespace korvel::monitor
