/*
 * Calls Do on the node agent's requests directly and checks the outcome, the scripts run and the
 * log records. The outcome is a base::Error even on success: a reply, an init request or a reboot
 * request travels inside it and is taken out with outcomeAs, while a null error means there is
 * nothing to pass on. Relocation and unregistration run real shell scripts from a temporary
 * directory; the cancellation and notify tests use fake scripts instead.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "pkg/keyvalue/backend/fake/client.h"
#include "pkg/korvel/kvclient/boot/timestamp.h"
#include "pkg/korvel/kvclient/codec.h"
#include "pkg/korvel/kvclient/keygen.h"
#include "pkg/korvel/kvclient/records.h"
#include "pkg/korvel/monitor/adapter.h"
#include "pkg/korvel/monitor/agent_init.h"
#include "pkg/korvel/monitor/agent_test_util.h"
#include "pkg/korvel/monitor/daemon_errors.h"
#include "pkg/korvel/monitor/notify_request.h"
#include "pkg/korvel/monitor/reboot.h"
#include "pkg/korvel/monitor/request_outcome.h"
#include "pkg/korvel/monitor/resource_actions.h"
#include "pkg/logging/capture.h"
#include "pkg/scripting/fake.h"

namespace korvel::monitor {
namespace {

// Unpacks a reply and checks that its key lies under the node's outbox; rfind with position 0
// compares the start of the key alone. EXPECT does not leave the function, so a wrong outcome
// returns an empty message and the caller's own checks fail next.
proto::OutboxMessage DecodeReply(const base::Error& outcome, const std::string& node) {
  auto* r = outcomeAs<response>(outcome);
  EXPECT_NE(r, nullptr) << outcome.Text();
  if (!r) return {};
  EXPECT_EQ(r->kv.Key.rfind(kvclient::KeyGen::OutboxKey(node) + "/", 0), 0u) << r->kv.Key;
  proto::OutboxMessage msg;
  EXPECT_FALSE(kvclient::Unmarshal(r->kv.Value, msg));
  return msg;
}

// The members build on one another: the scripts read from dir and the pool is made from the
// scripts. Declared in this order, the pool is destroyed first.
struct ActionsFixture : ::testing::Test {
  ActionsFixture() {
    client->SetNode("node-a", "10.0.0.1");
    // Each script appends its environment to <dir>/<name>.<RESOURCE> and fails for "bad-*".
    for (const char* name : {"relocate", "unregister"}) {
      // The environment is written before the case statement, so a failing "bad-*" resource leaves
      // its file too. grep removes variables the shell sets itself, and sort fixes the order, so
      // the tests can compare whole files.
      WriteScript(dir.path(), name,
                  std::string("env | grep -v '^PWD=\\|^SHLVL=\\|^_=' | sort > ") + dir.path() +
                      "/" + name +
                      ".$RESOURCE\ncase $RESOURCE in bad-*) echo no >&2; exit 3;; "
                      "esac");
    }
  }
  TempDir dir;
  DirScripts scripts{dir.path()};
  std::shared_ptr<keyvalue::fake::Client> client = std::make_shared<keyvalue::fake::Client>();
  std::unique_ptr<actionWorkerPool> pool =
      std::make_unique<actionWorkerPool>(base::Background(), scripts, logging::Entry(), 2);
};

TEST_F(ActionsFixture, RelocateRepliesPerResourceWithBrokenMark) {
  proto::RelocateRequest req{"node-b", {}};
  req.Resources["nfs-ok"] = proto::ClusterResource{1, "/ok", std::nullopt};
  // A present Broken mark, even an empty one, must reach the script as BROKEN=1; nullopt gives
  // BROKEN=0.
  req.Resources["bad-broken"] = proto::ClusterResource{2, "/br", proto::Broken{}};
  logging::CaptureForTest cap;
  relocate r(base::Background(), logging::Entry(), client, *pool, req);
  // The reply goes to the outbox of the agent's own node, node-a, while SourceNodeId repeats the
  // node-b of the request. One failed resource does not hold back the reply; it gets its own
  // status in Results.
  auto msg = DecodeReply(r.Do(), "node-a");
  EXPECT_EQ(msg.Type, "relocation_reply");
  EXPECT_EQ(msg.Capabilities, proto::Capabilities{"basic"});
  ASSERT_TRUE(msg.Data.RelocationReply);
  EXPECT_EQ(msg.Data.RelocationReply->SourceNodeId, "node-b");
  auto& res = msg.Data.RelocationReply->Results;
  ASSERT_EQ(res.size(), 2u);
  EXPECT_EQ(res["nfs-ok"], (proto::RelocationResult{"relocation_ok", ""}));
  EXPECT_EQ(res["bad-broken"].Status, "fatal_error");
  EXPECT_NE(res["bad-broken"].Msg.find("failed"), std::string::npos) << res["bad-broken"].Msg;
  // Comparing the full text also shows that no further variable reaches the script.
  EXPECT_EQ(ReadFile(dir.path() + "/relocate.nfs-ok"),
            "BROKEN=0\nRESOURCE=nfs-ok\nRESOURCE_PATH=/ok\nX_KORVEL_CALLER=1\n");
  EXPECT_EQ(ReadFile(dir.path() + "/relocate.bad-broken"),
            "BROKEN=1\nRESOURCE=bad-broken\nRESOURCE_PATH=/br\nX_KORVEL_CALLER=1\n");
  EXPECT_TRUE(cap.Has("handle relocate request"));
  EXPECT_TRUE(cap.Has("successfully relocated resource"));
  ASSERT_EQ(cap.Find("resource relocation failed").size(), 1u);
  EXPECT_EQ(cap.Find("resource relocation failed")[0].Find("resource_id")->Text(), "bad-broken");
}

TEST_F(ActionsFixture, UnregisterRepliesWithResourceRecordOnSuccessOnly) {
  proto::UnregisterRequest req{"node-c", {}};
  req.Resources["nfs-ok"] = proto::ClusterResource{5, "/ok", std::nullopt};
  req.Resources["bad-one"] = proto::ClusterResource{6, "/bad", std::nullopt};
  unregister u(base::Background(), logging::Entry(), client, *pool, req);
  auto msg = DecodeReply(u.Do(), "node-a");
  EXPECT_EQ(msg.Type, "unregister_reply");
  ASSERT_TRUE(msg.Data.UnregisterReply);
  EXPECT_EQ(msg.Data.UnregisterReply->TargetNodeId, "node-c");
  auto& res = msg.Data.UnregisterReply->Results;
  // Success returns the resource record as it came in the request; the failed one below must come
  // without a record.
  EXPECT_EQ(res["nfs-ok"], (proto::UnregisterResult{"unregister_ok", "", req.Resources["nfs-ok"]}));
  EXPECT_EQ(res["bad-one"].Status, "unregister_failed");
  EXPECT_FALSE(res["bad-one"].Msg.empty());
  EXPECT_FALSE(res["bad-one"].Resource);
  // SRC_NODE is the agent's own node and DST_NODE the target named in the request.
  EXPECT_EQ(ReadFile(dir.path() + "/unregister.nfs-ok"),
            "DST_NODE=node-c\nEVENT=RES_RELOC\nRESOURCE=nfs-ok\nRESOURCE_PATH=/ok\n"
            "SRC_NODE=node-a\nX_KORVEL_CALLER=1\n");
}

TEST_F(ActionsFixture, CancelledWhileWaitingForResults) {
  scripting::FakeScripts held;
  // Held calls give no results, so Do can end just through the cancelled context.
  held.HoldCalls();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  actionWorkerPool p(ctx, held, logging::Entry(), 1);
  proto::RelocateRequest rr{"node-b", {{"r-1", {}}, {"r-2", {}}}};
  proto::UnregisterRequest ur{"node-b", {{"r-1", {}}, {"r-2", {}}}};
  struct Case {
    std::unique_ptr<request> req;
    const char* record;
  };
  Case cases[] = {{std::make_unique<relocate>(ctx, logging::Entry(), client, p, rr),
                   "resource relocation cancelled"},
                  {std::make_unique<unregister>(ctx, logging::Entry(), client, p, ur),
                   "resource unregistration cancelled"}};
  // Cancelled after both requests are built but before either runs. Do must then return plain
  // Canceled and no reply, so that a partial set of results is not taken for a full one.
  cancel();
  for (auto& c : cases) {
    logging::CaptureForTest cap;
    EXPECT_EQ(c.req->Do(), base::Canceled);
    EXPECT_TRUE(cap.Has(c.record));
  }
}

TEST(NotifyRequestTest, RunsAllClusterWideScriptsAndNeverFails) {
  scripting::FakeScripts scripts;
  // The runner reports a failure, yet Do below must return null: a failed notification does not
  // fail the request.
  scripts.QueueResult(base::New("every script failed"));
  notify n(base::Background(), scripts, {"EVENT=X", "MESSAGE=hello"});
  EXPECT_FALSE(n.Do());
  auto call = scripts.calls.TryRecv();
  ASSERT_TRUE(call);
  EXPECT_EQ(call->name, "notify");
  EXPECT_EQ(call->ops.ScriptsDir, "/usr/share/korvel/cluster-wide");
  // Without ExecuteAll the request would not ask for every script in the directory to be run.
  EXPECT_TRUE(call->ops.ExecuteAll);
  EXPECT_EQ(call->ops.Environment, (std::vector<std::string>{"EVENT=X", "MESSAGE=hello"}));
}

TEST(AgentInitTest, ReplyMatchesOrNot) {
  auto client = std::make_shared<keyvalue::fake::Client>();
  TempDir dir;
  NotifySocket sock(dir.path() + "/notify");
  // Points readiness messages at the test's socket, so that one sent by mistake would be received
  // below.
  setenv("NOTIFY_SOCKET", sock.path().c_str(), 1);
  {
    logging::CaptureForTest cap;
    // The first id comes from the event and the second from the node, as the two log fields show;
    // they differ, so the reply is refused.
    agentInitReply r(logging::Entry(), client, "7", "8");
    EXPECT_EQ(r.Do().Text(), "client id mismatch");
    auto rec = cap.Find("client id mismatch");
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_EQ(rec[0].Find("event_client_id")->Text(), "7");
    EXPECT_EQ(rec[0].Find("node_client_id")->Text(), "8");
  }
  {
    logging::CaptureForTest cap;
    agentInitReply r(logging::Entry(), client, "fake-id", "fake-id");
    EXPECT_FALSE(r.Do());
    EXPECT_TRUE(cap.Has("agent initialized successfully"));
    EXPECT_FALSE(sock.TryReceive()) << "no readiness on the in-memory backend";
  }
}

TEST(AgentInitTest, RequestCarriesClientId) {
  auto client = std::make_shared<keyvalue::fake::Client>();
  client->SetNode("node-a", "");
  agentInitRequest r(base::Background(), logging::Entry(), client, "42");
  // The message is not looked up in the store: it comes back inside the outcome, as a key and
  // value.
  base::Error outcome = r.Do();
  auto* init = outcomeAs<InitRequest>(outcome);
  ASSERT_NE(init, nullptr) << outcome.Text();
  EXPECT_EQ(outcome.Text(), "agent initialization is requested");
  proto::OutboxMessage msg;
  ASSERT_FALSE(kvclient::Unmarshal(init->kv.Value, msg));
  EXPECT_EQ(msg.Type, "agent_init_request");
  EXPECT_EQ(msg.Data.AgentInitRequest, proto::AgentInitRequest{"42"});
}

// A boot marker whose answer the test sets.
struct FakeMarker : runtimeBootTimestamp {
  // Can hold true, false or an error, which covers a marker that is present, absent or unreadable.
  base::Result<bool> answer = true;
  base::Result<bool> Exists() override { return answer; }
  base::Error Update() override { return nullptr; }
};

// A problem report double: records which of its steps ran.
struct FakeReport : request, coredumpStep {
  // Both counters must be set before use and must outlive the report, which may be owned and
  // destroyed by the request under test.
  std::atomic<int>* did;
  std::atomic<int>* cored;
  base::Error Do() override {
    ++*did;
    return nullptr;
  }
  base::Error coredump() override {
    ++*cored;
    return nullptr;
  }
};

// Walks through the checks that decide whether a reboot request is still valid, and what becomes
// of a held problem report in either case.
TEST(RebootTest, StaleCheckAndProblemReport) {
  struct Case {
    const char* name;
    base::Result<bool> marker;
    bool timestamp;
    // Unsigned, so "one older" is written as the largest value and the sum wraps around: with a
    // boot generation of 10, the request gets 9. An equal generation still reboots; a lower one is
    // ignored.
    uint64_t gen_offset;  // request generation relative to the boot timestamp's
    bool with_report;
    bool reboots;
    const char* record;
  };
  const Case cases[] = {
      {"no marker", false, true, 5, true, false,
       "ignoring node reboot request since runtime boot timestamp file doesn't exist"},
      {"marker unreadable", base::Unexpected(base::New("permission denied")), true, 5, true, false,
       "permission denied"},
      {"no timestamp", true, false, 0, true, false,
       "ignoring node reboot request since boot timestamp key doesn't exist"},
      {"older than boot", true, true, static_cast<uint64_t>(-1), true, false,
       "ignoring node reboot request since it was created before the node had been booted up"},
      {"same generation", true, true, 0, true, true, nullptr},
      {"newer, no report", true, true, 3, false, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = std::make_shared<keyvalue::fake::Client>();
    client->SetNode("node-a", "");
    uint64_t boot_gen = 10;
    if (c.timestamp) {
      // The padding writes raise the store's generation before the timestamp is stored, so that
      // subtracting one stays well above zero. The real generation is read back and not assumed.
      for (int i = 0; i < 9; ++i) ASSERT_FALSE(client->Put(base::Background(), "/pad", "x"));
      ASSERT_FALSE(boot::PutTimestamp(base::Background(), *client, "42"));
      auto ts = boot::GetTimestamp(base::Background(), *client);
      ASSERT_TRUE(ts && *ts);
      boot_gen = (*ts)->Generation;
    }
    FakeMarker marker;
    marker.answer = c.marker;
    std::atomic<int> cancelled = 0, stopped = 0, did = 0, cored = 0, dropped = 0;
    // Both callbacks just count, which shows whether the reboot cancelled running work and called
    // its stop step.
    reboot rb(
        base::Background(), [&] { ++cancelled; }, [&] { ++stopped; }, {"A=1"},
        boot_gen + c.gen_offset, marker, logging::Entry(), client);
    if (c.with_report) {
      auto rep = std::make_unique<FakeReport>();
      rep->did = &did;
      rep->cored = &cored;
      // The wrapper runs the report through its first callback and counts a release through its
      // second, so did and dropped tell which way the report went.
      rb.WithProblemReport(std::make_unique<extraAdapter>(
          std::move(rep), [](request& r) { return r.Do(); }, [&] { ++dropped; }));
    }
    logging::CaptureForTest cap;
    base::Error out = rb.Do();
    if (c.record) {
      EXPECT_TRUE(cap.Has(c.record));
    }
    if (c.reboots) {
      auto* rr = outcomeAs<RebootRequest>(out);
      ASSERT_NE(rr, nullptr) << out.Text();
      EXPECT_EQ(rr->Environment, std::vector<std::string>{"A=1"});
      EXPECT_EQ(cancelled, 1);
      // An accepted reboot takes the report's coredump step and then releases the report without
      // running it. With no report attached, the stop callback is not called either.
      EXPECT_EQ(stopped, c.with_report ? 1 : 0);
      EXPECT_EQ(cored, c.with_report ? 1 : 0);
      EXPECT_EQ(dropped, c.with_report ? 1 : 0);
      EXPECT_EQ(did, 0);
    } else {
      // Ignoring a stale request is a normal end with a null outcome; an error comes back just
      // when the marker could not be read.
      EXPECT_EQ(static_cast<bool>(out), !c.marker.has_value()) << out.Text();
      EXPECT_EQ(cancelled, 0);
      EXPECT_EQ(stopped, 0);
      // With no reboot coming, the report is run in full through Do, and the separate coredump
      // step is left out. The rows that do not reboot all carry a report, so exactly one run is
      // expected.
      EXPECT_EQ(did, 1);
      EXPECT_EQ(cored, 0);
    }
  }
}

TEST(DropTest, ReleasesHeldRequestAndOnlyLogsWhenRun) {
  std::atomic<int> did = 0, cored = 0, dropped = 0;
  auto rep = std::make_unique<FakeReport>();
  rep->did = &did;
  rep->cored = &cored;
  auto held = std::make_unique<extraAdapter>(
      std::move(rep), [](request& r) { return r.Do(); }, [&] { ++dropped; });
  auto d = newDrop(logging::Entry(), std::move(held), "msg-1");
  // Counted before d runs: the hold is released while newDrop builds the replacement.
  EXPECT_EQ(dropped, 1);
  logging::CaptureForTest cap;
  EXPECT_FALSE(d->Do());
  // Running the replacement must not reach the original report.
  EXPECT_EQ(did, 0);
  auto rec = cap.Find("delete initial event, received before reboot request");
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0].level, logging::Level::Warning);
  EXPECT_EQ(rec[0].Find("event_id")->Text(), "msg-1");
}

}  // namespace
}  // namespace korvel::monitor
