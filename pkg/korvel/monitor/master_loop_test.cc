#include <gtest/gtest.h>
#include <prometheus/text_serializer.h>

#include <nlohmann/json.hpp>
#include <set>

#include "pkg/base/text.h"
#include "pkg/korvel/kvclient/boot/timestamp.h"
#include "pkg/korvel/kvclient/codec.h"
#include "pkg/korvel/kvclient/mailbox/mailbox.h"
#include "pkg/korvel/monitor/master_loop_test_util.h"
#include "pkg/logging/capture.h"
#include "pkg/scripting/fake.h"

namespace korvel::monitor {
namespace {

using namespace std::chrono_literals;
using globalstate::NewNodeBuilder;
using globalstate::Node;
using testing::loopFixture;
using Strings = std::vector<std::string>;

const base::Context kBg = base::Background();
// Both prefixes end in a slash, so cutting one off a key leaves "<node>/<id>" with no leading
// slash.
constexpr std::string_view kInbox = "/ha/korvel/members/inbox/";
constexpr std::string_view kOutbox = "/ha/korvel/members/outbox/";

// No status is set here; the tests count on the builder's default being "ok", as the crash set
// "n2:ok:5" in the first test shows.
Node OkNode(std::string address = "10.0.0.1", globalstate::ResourceMap rs = {}) {
  return NewNodeBuilder().Address(std::move(address)).Resources(std::move(rs)).Build();
}
// Works on its own copy, so the node passed in stays as it was. Leaving out pendingClient clears
// the id rather than keeping an earlier one.
Node WithStatus(Node n, std::string status, std::string pendingClient = "") {
  n.Status = std::move(status);
  n.PendingClientId = std::move(pendingClient);
  return n;
}
// The priority is fixed at 1, so a record with another priority in an expectation must have come
// from a message and not from the seeded state.
globalstate::Resource Res(std::string path) { return {.Priority = 1, .Path = std::move(path)}; }

// A multi-key write as short texts: "inbox <node> <type>", "state", "trim <node>/<id>".
Strings Describe(const std::vector<keyvalue::KeyValue>& items) {
  Strings out;
  for (const auto& kv : items) {
    // The state key is matched whole, the inbox and outbox keys by prefix. The order of the result
    // is the order of the items in the write, so the tests also pin that order.
    if (kv.Key == cluster::kStateKey) {
      out.push_back("state");
    } else if (kv.Key.starts_with(kInbox)) {
      proto::InboxMessage m;
      // A value that does not parse is reported with its key, but the description goes on with an
      // empty type, so the later comparison still shows the rest of the write.
      EXPECT_FALSE(kvclient::Unmarshal(kv.Value, m)) << kv.Key;
      std::string rest = kv.Key.substr(kInbox.size());
      // For a key ending in "inbox/n1/42", rest is "n1/42" and the part before the slash gives
      // "inbox n1 <type>". The message id is dropped because the tests cannot know it beforehand.
      out.push_back("inbox " + rest.substr(0, rest.find('/')) + " " + m.Type);
    } else if (kv.Key.starts_with(kOutbox) && kv.Value.empty() && kv.Generation == 0 &&
               kv.TTL == base::Duration::zero()) {
      // A trim is a put of an empty value with no generation and no TTL. The id is kept here,
      // since the tests know it from Send and must see that the right message was trimmed.
      out.push_back("trim " + kv.Key.substr(kOutbox.size()));
    } else {
      // Anything else, including an outbox put that still has a value or a TTL, gets a text that
      // no expectation contains, so it fails the comparison and names its key.
      out.push_back("unexpected " + kv.Key);
    }
  }
  return out;
}

std::vector<Strings> DescribeAll(const std::vector<std::vector<keyvalue::KeyValue>>& writes) {
  std::vector<Strings> out;
  for (const auto& w : writes) out.push_back(Describe(w));
  return out;
}

// The samples of one metric family, sorted.
Strings Samples(loopFixture& f, std::string_view family) {
  Strings out;
  for (auto& l : base::Split(prometheus::TextSerializer().Serialize(f.registry->Collect()), "\n")) {
    // The opening brace ends the name, so help and type lines and families with a longer name that
    // starts the same way are left out. A sample without labels would be left out too.
    if (base::HasPrefix(l, std::string(family) + "{")) out.push_back(l);
  }
  // The lockout samples then come as hard, none, soft, which lets a test pick the "hard" one as
  // element 0.
  std::sort(out.begin(), out.end());
  return out;
}

// The commands after start, which the tests do not repeat.
void SkipStart(loopFixture& f) {
  // A failed ASSERT in a helper only leaves the helper, not the test. Started therefore asks for
  // recorded failures afterwards.
  ASSERT_TRUE(f.cmds.WaitFor("gate Start"));
  // Take empties the record, so a later Take returns only what came after the start.
  f.cmds.Take();
}

// Seeds the nodes and starts the loop; its start commands are skipped.
bool Started(loopFixture& f, std::map<std::string, Node> nodes) {
  f.Seed(std::move(nodes));
  // Start returns an error value, which is true when the start failed.
  if (f.Start()) return false;
  SkipStart(f);
  // Catches a failed wait in SkipStart. It is also false after an earlier failure in the same
  // test, so a table that uses Started stops at the next case once one has failed.
  return !::testing::Test::HasFailure();
}

// Puts msg in the sender's outbox; its message id.
std::string Send(loopFixture& f, const std::string& sender, proto::OutboxMessage msg) {
  auto key = mailbox::PutNodeOutbox(kBg, *f.store, sender, msg);
  EXPECT_TRUE(key.has_value());
  // The id is the part of the key after the last slash. Together with the sender it forms the
  // "trim <sender>/<id>" text that the write should contain. A failed put gives an empty id.
  return key ? key->substr(key->rfind('/') + 1) : "";
}

proto::OutboxMessage Msg(std::string_view type,
                         const std::function<void(proto::OutboxData&)>& fill) {
  // Nothing here ties the type to the data: fill must set the field that belongs to type.
  proto::OutboxMessage m{.Capabilities = proto::BaseCapabilities(), .Type = std::string(type)};
  fill(m.Data);
  return m;
}

// Covers how the initial crash set is built from stored status and heartbeat state, the order of
// the start commands, and a stop in the middle of a crash handling.
TEST(MasterLoop, StartFormsTheCrashedSetAndStopEndsEverything) {
  loopFixture f;
  globalstate::Cluster c = globalstate::NewCluster();
  c.Nodes = {{"n1", WithStatus(OkNode(), "pending", "7")},
             {"n2", OkNode()},
             {"n3", WithStatus(OkNode(), "suspended")},
             {"n4", OkNode()}};
  c.Lockout = "soft";
  f.Seed(c);
  // The configuration is set before the start, so its values appear among the start commands.
  // Periods are given in seconds and reach the crash processor in nanoseconds: 30 becomes
  // 30000000000.
  f.config.Set(globalconf::LOCKOUT_THRESHOLD, globalconf::Value::OfUint(4));
  f.config.Set(globalconf::SOFT_LOCKOUT_PERIOD, globalconf::Value::OfUint(30));
  f.config.Set(globalconf::REBOOT_THRESHOLD, globalconf::Value::OfUint(2));
  // n2 and n3 lost their heartbeats, n4 is alive: only n2 joins the pending n1.
  ASSERT_FALSE(f.WatchHeartbeats());
  for (const char* n : {"n2", "n3", "n4"}) {
    f.Heartbeat(n, "5");
    // Taking the event shows that the watcher has seen the key before the test goes on, and leaves
    // no old heartbeat event for the loop to handle.
    ASSERT_TRUE(f.hb->Chan().Recv(kBg));
  }
  for (const char* n : {"n2", "n3"}) {
    // n2 and n3 are both lost after this, but n3 is suspended and so stays out of the crash set.
    f.store->Expire(loopFixture::HeartbeatKey(n, "5"));
    ASSERT_TRUE(f.hb->Chan().Recv(kBg));
  }
  // The seams keep plain pointers into the fixture, so the fixture has to outlive the loop.
  MasterLoopSeams seams{.Clock = &f.clock, .ConfigMonitor = &f.config, .Metrics = &f.metrics};
  seams.NewCrashProcessor = [&](proto::LockoutType initial,
                                std::map<std::string, CrashedNodeState>&& nodes) {
    return std::make_unique<testing::crashDouble>(f.cmds, initial, nodes);
  };
  seams.NewAgentSyncer = [&](base::Duration d) {
    return std::make_unique<testing::gateDouble>(f.cmds, d);
  };
  // The pending n1 is resumed; its crash handling is held in "revoke" until the stop.
  scripting::FakeScripts scripts;
  // Must come before Start, because the pending n1 is resumed as part of it. Held calls keep the
  // handling from getting as far as a write.
  scripts.HoldCalls();
  f.loop = NewMasterLoop(f.kv, f.hb, scripts, std::move(seams));
  ASSERT_FALSE(f.loop->Start(kBg));
  // The call's arrival is also the sign that the resume has begun, which the Take below needs in
  // order to find "InitNode n1".
  auto revoke = scripts.calls.Recv(base::WithTimeout(kBg, testing::kTestDeadline).first);
  ASSERT_TRUE(revoke);
  EXPECT_EQ(revoke->name, "revoke");
  // The client id is n1's pending id from the stored state, as n1 has no heartbeat in this test.
  EXPECT_EQ(revoke->ops.Environment, (Strings{"CLUSTER_NAME=c1", "CLIENT_ID=7"}));
  // Each entry of the set is node, status and client: n1 brings its stored pending id 7, n2 the
  // client 5 of its lost heartbeat. The thresholds are set before the crash processor starts, and
  // the gate is made after that.
  EXPECT_EQ(f.cmds.Take(),
            (Strings{"NewCrashProcessor soft n1:pending:7 n2:ok:5", "SetLockoutThreshold 4",
                     "SetSoftLockoutPeriod 30000000000", "SetRebootThreshold 2", "crash Start",
                     "NewAgentSyncer 30000000000", "gate Start", "InitNode n1"}));
  // There is one sample for each status, and only the current one is 1, so the stored "soft" shows
  // up without any change event.
  EXPECT_EQ(Samples(f, "korvel_lockout_status"),
            (Strings{"korvel_lockout_status{status=\"hard\"} 0",
                     "korvel_lockout_status{status=\"none\"} 0",
                     "korvel_lockout_status{status=\"soft\"} 1"}));
  EXPECT_EQ(f.config.Subscribers(), 1u);

  f.loop->Stop();
  // The gate is stopped before the crash processor, the reverse of the start order.
  EXPECT_EQ(f.cmds.Take(), (Strings{"gate Stop", "crash Stop"}));
  EXPECT_EQ(f.config.Subscribers(), 0u);
  // A requested stop is not an error, even though it cuts off the held script call.
  EXPECT_FALSE(f.loop->Error().TryRecv());
  EXPECT_TRUE(f.kv->Writes().empty());
}

// Start needs three reads to succeed: the state and the first listing of two watches. Each case
// breaks one of them and checks that no worker was made and no config subscription is left.
TEST(MasterLoop, FailedStartLeavesNothing) {
  struct {
    std::string what;
    std::string key;
  } cases[] = {
      {"state load", std::string(cluster::kStateKey)},
      {"outbox watch", std::string(kvclient::KeyGen::kOutboxPrefix)},
      {"boot timestamp watch", std::string(kvclient::KeyGen::kBootPrefix)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    loopFixture f;
    f.Seed({{"n1", OkNode()}});
    auto boom = base::New("store unavailable");
    // The fault is on Get for all three cases, since a watch also begins by reading its prefix.
    f.faulty->Inject(keyvalue::fake::Faulty::Op::Get, {.err = boom, .key = c.key});
    // The store's own error comes back from Start, and it is not offered on the error channel as
    // well.
    EXPECT_EQ(f.Start(), boom);
    EXPECT_TRUE(f.cmds.Take().empty());  // neither crash processor nor gate was made
    EXPECT_EQ(f.config.Subscribers(), 0u);
    // Stop has to return after a failed start too, where there is nothing to wind down.
    f.loop->Stop();
    EXPECT_FALSE(f.loop->Error().TryRecv());
  }
}

// Losing any one watcher ends the whole loop: it offers one error, stops its workers by itself and
// drops its config subscription.
TEST(MasterLoop, WatcherFailureEndsTheInstance) {
  struct {
    std::string what;
    std::function<void(loopFixture&)> fail;
    // The reported text names the watcher only; the injected "lost" is not part of it.
    std::string want;
  } cases[] = {
      {"heartbeat", [](loopFixture& f) { f.hb->Close(); }, "error in heartbeat watcher"},
      {"boot timestamps",
       [](loopFixture& f) {
         f.faulty->InjectWatchError(base::New("lost"), kvclient::KeyGen::kBootPrefix);
       },
       "detected error in the boot timestamp watcher"},
      {"outbox",
       [](loopFixture& f) {
         f.faulty->InjectWatchError(base::New("lost"), kvclient::KeyGen::kOutboxPrefix);
       },
       "detected error in the outbox watcher"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    loopFixture f;
    ASSERT_TRUE(Started(f, {{"n1", OkNode()}}));
    // The failure comes after a complete start, so it takes the path of a running loop and not
    // that of a failed Start.
    c.fail(f);
    auto err = f.loop->Error().Recv(base::WithTimeout(kBg, testing::kTestDeadline).first);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ((*err).Text(), c.want);
    // Waited for before Stop is called, which shows that the loop wound itself down. Stop must
    // then still return and add no second error.
    ASSERT_TRUE(f.cmds.WaitFor("crash Stop"));
    f.loop->Stop();
    EXPECT_EQ(f.config.Subscribers(), 0u);
    EXPECT_FALSE(f.loop->Error().TryRecv());
  }
}

// Heartbeat events: only an "ok" registered node reaches the crash processor; an Ok event
// removes it forcefully when its boot timestamp carries the event's client id.
TEST(MasterLoop, HeartbeatTable) {
  struct {
    std::string what;
    std::optional<Node> n1;
    std::optional<std::string> bootClient;  // n1's boot timestamp
    bool lost;                              // the event: Lost of client 7, else Ok of client 7
    // The commands expected for n1's event, without the closing one for zy, which the loop below
    // adds.
    Strings want;
  } cases[] = {
      {"unregistered", std::nullopt, std::nullopt, false, {}},
      {"pending", WithStatus(OkNode(), "pending", "7"), std::nullopt, true, {}},
      {"suspended", WithStatus(OkNode(), "suspended"), std::nullopt, false, {}},
      {"ok after its boot", OkNode(), "7", false, {"DeleteNodeForcefully n1"}},
      {"ok, other boot", OkNode(), "6", false, {"DeleteNode n1 7"}},
      {"lost", OkNode(), std::nullopt, true, {"AddNode n1 7"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    loopFixture f;
    // zz marks the end of the boot listing, zy the end of the heartbeat event.
    std::map<std::string, Node> nodes = {{"zz", OkNode()}, {"zy", OkNode()}};
    if (c.n1) nodes["n1"] = *c.n1;
    f.Seed(nodes);
    // zz's heartbeat and boot timestamp carry the same client 5, so the boot listing yields
    // "DeleteNodeForcefully zz", a command the test can wait for.
    f.Heartbeat("zz", "5");
    // The key has to exist before the start, or its expiry later would give no Lost event.
    if (c.lost) f.Heartbeat("n1", "7");
    if (c.bootClient) {
      ASSERT_FALSE(boot::PutNodeTimestamp(kBg, *f.store, "n1", *c.bootClient, f.clock));
    }
    // Put after n1's timestamp and with a later key, so zz's command shows that n1's timestamp has
    // been handled as well.
    ASSERT_FALSE(boot::PutNodeTimestamp(kBg, *f.store, "zz", "5", f.clock));
    ASSERT_FALSE(f.Start());
    ASSERT_TRUE(f.cmds.WaitFor("DeleteNodeForcefully zz"));
    // A pending node's crash handling is resumed at start, with its gate command.
    if (c.n1 && c.n1->Status == "pending") {
      // Without this wait the command could land after the Take below and be counted as an answer
      // to the heartbeat event.
      ASSERT_TRUE(f.cmds.WaitFor("InitNode n1"));
    }
    f.cmds.Take();
    if (c.lost) {
      f.store->Expire(loopFixture::HeartbeatKey("n1", "7"));
    } else {
      f.Heartbeat("n1", "7");
    }
    // zy has no boot timestamp, so its Ok event gives the plain DeleteNode with the client id.
    // Events are handled in order, so once this command is seen, n1's event is finished, even when
    // it gave no command.
    f.Heartbeat("zy", "9");
    ASSERT_TRUE(f.cmds.WaitFor("DeleteNode zy 9"));
    Strings want = c.want;
    want.push_back("DeleteNode zy 9");
    // For "lost" this compares with AddNode n1 7, DeleteNode zy 9. The rows that expect nothing of
    // n1 have the zy command alone, so silence is checked and not just assumed.
    EXPECT_EQ(f.cmds.Take(), want);
    EXPECT_TRUE(f.kv->Writes().empty());
  }
}

// Boot timestamps: the node leaves the crash processor only when its heartbeat is Ok with
// the same client id; registration plays no part.
TEST(MasterLoop, BootTimestampTable) {
  // n1 is not seeded as a node in any row, and yet "same client" removes it from the crash
  // processor.
  struct {
    std::string what;
    std::optional<std::string> hbClient;  // n1's heartbeat key
    bool lost;
    Strings want;
  } cases[] = {
      {"no heartbeat", std::nullopt, false, {}},
      {"same client", "7", false, {"DeleteNodeForcefully n1"}},
      {"other client", "6", false, {}},
      {"lost", "7", true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    loopFixture f;
    f.Seed({{"zz", OkNode()}});
    f.Heartbeat("zz", "5");
    ASSERT_FALSE(f.WatchHeartbeats());
    if (c.hbClient) {
      f.Heartbeat("n1", *c.hbClient);
      // Taken here so that the watcher knows n1's state before the start and the loop gets no
      // heartbeat event for n1. A command for n1 can then only come from its boot timestamp.
      ASSERT_TRUE(f.hb->Chan().Recv(kBg));
      if (c.lost) {
        // The expired key keeps its client 7, which matches the timestamp, so this row shows that
        // the state has to be Ok too.
        f.store->Expire(loopFixture::HeartbeatKey("n1", *c.hbClient));
        ASSERT_TRUE(f.hb->Chan().Recv(kBg));
      }
    }
    ASSERT_FALSE(boot::PutNodeTimestamp(kBg, *f.store, "n1", "7", f.clock));
    ASSERT_FALSE(boot::PutNodeTimestamp(kBg, *f.store, "zz", "5", f.clock));
    ASSERT_FALSE(f.Start());
    ASSERT_TRUE(f.cmds.WaitFor("DeleteNodeForcefully zz"));
    Strings got = f.cmds.Take();
    Strings want = c.want;
    want.push_back("DeleteNodeForcefully zz");
    // The start commands are still at the front of got, so only its last want.size() entries are
    // compared, which is two for "same client" and one for the other rows.
    EXPECT_EQ(Strings(got.end() - static_cast<long>(want.size()), got.end()), want);
    EXPECT_TRUE(f.kv->Writes().empty());
  }
}

TEST(MasterLoop, ConfigurationEvents) {
  loopFixture f;
  ASSERT_TRUE(Started(f, {{"n1", OkNode()}}));
  f.config.Push({{globalconf::SOFT_LOCKOUT_PERIOD, globalconf::Value::OfUint(30)}});
  // The first push is waited for on its own, so its command is sure to come before those of the
  // second.
  ASSERT_TRUE(f.cmds.WaitFor("SetSoftLockoutPeriod 30000000000"));
  f.config.Push({{globalconf::LOCKOUT_THRESHOLD, globalconf::Value::OfUint(5)},
                 {globalconf::REBOOT_THRESHOLD, globalconf::Value::OfUint(1)}});
  // The later of the two commands is the one to wait for; when it is there, the lockout threshold
  // has been recorded too.
  ASSERT_TRUE(f.cmds.WaitFor("SetRebootThreshold 1"));
  EXPECT_EQ(f.cmds.Take(), (Strings{"SetSoftLockoutPeriod 30000000000", "SetLockoutThreshold 5",
                                    "SetRebootThreshold 1"}));
  EXPECT_TRUE(f.kv->Writes().empty());
}

// Follows a lockout status through save and metric, then makes the save fail to show the order: a
// status that was not stored is not counted.
TEST(MasterLoop, LockoutStatusIsSavedThenCountedAndGateEventsWriteTheReplyAlone) {
  loopFixture f;
  ASSERT_TRUE(Started(f, {{"n1", OkNode()}}));
  ASSERT_TRUE(f.crash->status.Send(kBg, "hard"));
  // The gate event is taken only once the status was handled.
  ASSERT_TRUE(f.gate->result.Send(kBg, AgentSyncEvent{"n1", "4"}));
  ASSERT_TRUE(f.kv->WaitWrites(1));
  EXPECT_EQ(f.Stored().Lockout, "hard");
  EXPECT_EQ(Samples(f, "korvel_lockout_status"),
            (Strings{"korvel_lockout_status{status=\"hard\"} 1",
                     "korvel_lockout_status{status=\"none\"} 0",
                     "korvel_lockout_status{status=\"soft\"} 0"}));
  // The lockout went by a plain put; the one multi-key write is the reply's.
  const auto writes = f.kv->Writes();
  // There is no "state" in the reply's write, since answering a request changes nothing in the
  // cluster state.
  EXPECT_EQ(DescribeAll(writes), std::vector<Strings>{{"inbox n1 agent_init_reply"}});
  proto::InboxMessage reply;
  ASSERT_FALSE(kvclient::Unmarshal(writes.at(0).at(0).Value, reply));
  EXPECT_EQ(reply.Data.AgentInitReply, proto::AgentInitReply{"4"});

  auto full = base::New("disk full");
  // The fault is tied to the state key and to Put, the way the lockout is saved.
  f.faulty->Inject(keyvalue::fake::Faulty::Op::Put,
                   {.err = full, .key = std::string(cluster::kStateKey)});
  ASSERT_TRUE(f.crash->status.Send(kBg, "none"));
  auto err = f.loop->Error().Recv(base::WithTimeout(kBg, testing::kTestDeadline).first);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(*err, full);
  ASSERT_TRUE(f.cmds.WaitFor("crash Stop"));
  // The gauge still says "hard" after the failed change to "none", because it is set only after
  // the save has succeeded. The stored state agrees with it.
  EXPECT_EQ(Samples(f, "korvel_lockout_status").at(0), "korvel_lockout_status{status=\"hard\"} 1");
  EXPECT_EQ(f.Stored().Lockout, "hard");
}

// An admitted message of each type: its commands and its one write, [follow-ups, state,
// trim], and what the stored state then holds.
TEST(MasterLoop, AdmittedMessageTable) {
  const globalstate::ResourceMap r1 = {{"r1", Res("/p1")}};
  // A row gives a message and its sender; each row runs on a fresh fixture with the same starting
  // state.
  struct Case {
    std::string what;
    std::string sender;
    proto::OutboxMessage msg;
    Strings cmds;
    Strings write;  // with "trim" for the message's own trim
    std::function<void(const globalstate::Cluster&)> check;
  };
  const Case cases[] = {
      {"node_join",
       "n3",
       Msg(proto::kNodeJoin,
           [](auto& d) { d.NodeJoin = proto::NodeJoin{.NodeAddress = "10.0.0.3"}; }),
       {},
       {"inbox n1 execute_request", "inbox n2 execute_request", "state", "trim"},
       [](const auto& c) { EXPECT_EQ(c.Nodes.at("n3").Address, "10.0.0.3"); }},
      {"node_leave",
       "n1",
       Msg(proto::kNodeLeave, [](auto& d) { d.NodeLeave = proto::NodeLeave{.NodeId = "n2"}; }),
       {"DeleteNodeForcefully n2", "DeleteRequest n2"},
       {"inbox n1 execute_request", "inbox n2 execute_request", "state", "trim"},
       [](const auto& c) { EXPECT_FALSE(c.Nodes.contains("n2")); }},
      {"node_suspend",
       "n1",
       Msg(proto::kNodeSuspend,
           [](auto& d) { d.NodeSuspend = proto::NodeSuspend{.NodeId = "n2"}; }),
       {"DeleteNodeForcefully n2"},
       {"state", "trim"},
       [](const auto& c) { EXPECT_EQ(c.Nodes.at("n2").Status, "suspended"); }},
      {"resource_modify",
       "n1",
       Msg(proto::kResourceModify,
           [](auto& d) {
             // The message names no node: the resource is added to the sender, n1.
             d.ResourceModify = proto::ResourceModify{
                 .Name = "r2",
                 .Resource = proto::ClusterResource{.Priority = 1, .Path = "/p2"},
                 .Operation = std::string(proto::kResourceOperationAdd)};
           }),
       {},
       {"state", "trim"},
       [](const auto& c) { EXPECT_TRUE(c.Nodes.at("n1").Resources.Content.contains("r2")); }},
      {"node_set_annotations",
       "n1",
       Msg(proto::kNodeSetAnnotations,
           [](auto& d) {
             d.NodeSetAnnotations = proto::NodeSetAnnotations{
                 .Annotations = {{"node-hostname", "h2"}}, .NodeId = "n2"};
           }),
       {},
       {"state", "trim"},
       [](const auto& c) { EXPECT_EQ(c.Nodes.at("n2").Annotations.GetHostname(), "h2"); }},
      {"cleanup_broken, one",
       "n1",
       Msg(proto::kCleanupBroken,
           [](auto& d) {
             // A name removes just that resource, so of b1 and b2 one is left. The next row gives
             // no name and empties the whole list.
             d.CleanupBroken = proto::CleanupBroken{.Name = "b1", .WithoutRelocation = true};
           }),
       {},
       {"state", "trim"},
       [](const auto& c) { EXPECT_EQ(c.Broken.size(), 1u); }},
      {"cleanup_broken, all",
       "n1",
       Msg(proto::kCleanupBroken,
           [](auto& d) { d.CleanupBroken = proto::CleanupBroken{.WithoutRelocation = true}; }),
       {},
       {"state", "trim"},
       [](const auto& c) { EXPECT_TRUE(c.Broken.empty()); }},
      {"relocation_reply, one failed",
       "n2",
       Msg(proto::kRelocationReply,
           [](auto& d) {
             d.RelocationReply = proto::RelocationReply{
                 .SourceNodeId = "n1",
                 .Results = {
                     {"r1", {.Status = std::string(proto::kRelocationFatalError), .Msg = "x"}}}};
           }),
       {"RelocateDone n1"},
       {"state", "trim"},
       [](const auto& c) {
         // Even a failed relocation closes the move: r1 leaves both the source's list and the
         // transition, and the gate is told that n1's relocation is done.
         EXPECT_FALSE(c.Nodes.at("n1").Resources.Content.contains("r1"));
         EXPECT_TRUE(c.Transition.empty());
       }},
      {"agent_init_request, held until answered",
       "n2",
       Msg(proto::kAgentInitRequest,
           [](auto& d) { d.AgentInitRequest = proto::AgentInitRequest{.ClientId = "9"}; }),
       {"AddRequest n2 9"},
       {"state"},
       [](const auto&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    loopFixture f;
    globalstate::Cluster before = globalstate::NewCluster();
    before.Nodes = {{"n1", OkNode("10.0.0.1", r1)}, {"n2", OkNode("10.0.0.2")}};
    before.Broken = {{"b1", Res("/b1")}, {"b2", Res("/b2")}};
    // The source comes first and then the target. This entry is what the relocation reply of n2
    // finishes.
    before.Transition.Add("n1", "n2", r1);
    f.Seed(before);
    // Broadcasts go to nodes with a heartbeat. That is why node_join writes to n1 and n2 but not
    // to the joining n3.
    f.Heartbeat("n1", "1");
    f.Heartbeat("n2", "2");
    ASSERT_FALSE(f.Start());
    SkipStart(f);
    const std::string id = Send(f, c.sender, c.msg);
    ASSERT_TRUE(f.kv->WaitWrites(1));
    Strings want = c.write;
    // The id is only known once the message has been sent, so the placeholder is filled in here.
    // The held agent_init_request row has no trim and is left as it is.
    if (!want.empty() && want.back() == "trim") want.back() = "trim " + c.sender + "/" + id;
    // The whole list is compared, so follow-ups, state and trim must arrive as one write and not
    // as several.
    EXPECT_EQ(DescribeAll(f.kv->Writes()), std::vector<Strings>{want});
    EXPECT_EQ(f.cmds.Take(), c.cmds);
    c.check(f.Stored());
  }
}

// The three results of one unregister reply go three ways: a new record is used, a missing one is
// taken from the transition, and a failed one is not sent on.
TEST(MasterLoop, UnregisterReplyRelocatesWhatWasUnregistered) {
  loopFixture f;
  globalstate::Cluster before = globalstate::NewCluster();
  const globalstate::ResourceMap moving = {
      {"r1", Res("/p1")}, {"r2", Res("/p2")}, {"r3", Res("/p3")}};
  before.Nodes = {{"n1", OkNode("10.0.0.1", moving)}, {"n2", OkNode("10.0.0.2")}};
  // Supplies the record for r2, whose result carries none.
  before.Transition.Add("n1", "n2", moving);
  f.Seed(before);
  ASSERT_FALSE(f.Start());
  SkipStart(f);
  logging::CaptureForTest cap;
  // r1 with its record, r2 without one (the copy in transition goes), r3 failed.
  const std::string id = Send(
      f, "n1", Msg(proto::kUnregisterReply, [](auto& d) {
        d.UnregisterReply = proto::UnregisterReply{
            .TargetNodeId = "n2",
            .Results = {{"r1",
                         {.Status = std::string(proto::kUnregisterOk),
                          .Resource = proto::ClusterResource{.Priority = 4, .Path = "/new1"}}},
                        {"r2", {.Status = std::string(proto::kUnregisterOk)}},
                        {"r3", {.Status = std::string(proto::kUnregisterFailed), .Msg = "busy"}}}};
      }));
  ASSERT_TRUE(f.kv->WaitWrites(1));
  auto w = f.kv->Writes().at(0);
  // n2 has no heartbeat here and still gets its relocate_request: the message goes to the target
  // of the move, not to the nodes that are online.
  EXPECT_EQ(Describe(w), (Strings{"inbox n2 relocate_request", "state", "trim n1/" + id}));
  proto::InboxMessage m;
  ASSERT_FALSE(kvclient::Unmarshal(w[0].Value, m));
  ASSERT_TRUE(m.Data.RelocateRequest.has_value());
  EXPECT_EQ(m.Data.RelocateRequest->SourceNodeId, "n1");
  // r1 has the priority 4 and path of the reply, r2 the seeded priority 1 and "/p2", and r3 is
  // missing because its unregistration failed.
  EXPECT_EQ(m.Data.RelocateRequest->Resources,
            (proto::ClusterResources{{"r1", {.Priority = 4, .Path = "/new1"}},
                                     {"r2", {.Priority = 1, .Path = "/p2"}}}));
  const auto after = f.Stored();
  // A failed resource does not stay on its old node's list either.
  EXPECT_FALSE(after.Nodes.at("n1").Resources.Content.contains("r3"));
  EXPECT_EQ(cap.Find("resource unregistration has failed").size(), 1u);
}

// A refused message must neither stay in the outbox nor end the loop. The message sent after it
// shows that both hold.
TEST(MasterLoop, RejectedMessageIsDeletedAndNothingWritten) {
  loopFixture f;
  ASSERT_TRUE(Started(f, {{"n1", OkNode()}}));
  logging::CaptureForTest cap;
  // n1 is registered already: its join is refused; the suspension that follows is admitted.
  Send(f, "n1",
       Msg(proto::kNodeJoin, [](auto& d) { d.NodeJoin = proto::NodeJoin{.NodeAddress = "x"}; }));
  const std::string id = Send(f, "n1", Msg(proto::kNodeSuspend, [](auto& d) {
                                d.NodeSuspend = proto::NodeSuspend{.NodeId = "n1"};
                              }));
  // The single write belongs to the second message. Messages are handled in order, so the refused
  // one has been dealt with by now.
  ASSERT_TRUE(f.kv->WaitWrites(1));
  const std::vector<Strings> want = {{"state", "trim n1/" + id}};
  EXPECT_EQ(DescribeAll(f.kv->Writes()), want);
  int warnings = 0;
  // Each comparison adds 0 or 1, so this counts the warnings; the refusal has to be logged exactly
  // once.
  for (const auto& r : cap.Records()) warnings += r.level == logging::Level::Warning;
  EXPECT_EQ(warnings, 1);
  auto left = f.store->Get(kBg, std::string(kOutbox), {keyvalue::WithPrefix()});
  ASSERT_TRUE(left.has_value());
  // A trim leaves its key behind with an empty value, so a key with content would be the refused
  // message still waiting.
  for (const auto& kv : left->Kvs) EXPECT_TRUE(kv.Value.empty()) << kv.Key;  // only the trim
}

// A relocation that cannot be carried out is rejected: the warning, nothing but the next
// message's write, and the resource where it was.
TEST(MasterLoop, RelocationThatCannotBeCarriedOutIsRejected) {
  struct Case {
    std::string what, resource;
    bool heartbeat;
    std::string warning;
  };
  const Case cases[] = {
      {"source without heartbeat entry", "r1", false,
       "resource relocation error: source node is not registered"},
      {"resource no longer on its node", "r9", true,
       "resource \"r9\" is not registered on node \"n1\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    loopFixture f;
    if (c.heartbeat) f.Heartbeat("n1", "1");
    ASSERT_TRUE(Started(f, {{"n1", OkNode("10.0.0.1", {{"r1", Res("/p1")}})}, {"n2", OkNode()}}));
    logging::CaptureForTest cap;
    Send(f, "n2", Msg(proto::kResourceRelocate, [&](auto& d) {
           d.ResourceRelocate = proto::ResourceRelocate{.Name = c.resource, .NodeId = "n1"};
         }));
    const std::string id = Send(f, "n1", Msg(proto::kNodeSuspend, [](auto& d) {
                                  d.NodeSuspend = proto::NodeSuspend{.NodeId = "n2"};
                                }));
    ASSERT_TRUE(f.kv->WaitWrites(1));
    const std::vector<Strings> want = {{"state", "trim n1/" + id}};
    EXPECT_EQ(DescribeAll(f.kv->Writes()), want);
    EXPECT_TRUE(cap.Has(c.warning));
    EXPECT_TRUE(f.Stored().Nodes.at("n1").Resources.Content.contains("r1"));
  }
}

// A held request is kept in the outbox by leaving out its trim. The trim comes later, with the
// answer or with the node's removal.
TEST(MasterLoop, AgentInitRequestStaysStoredUntilAnswered) {
  loopFixture f;
  ASSERT_TRUE(Started(f, {{"n1", OkNode()}, {"n2", OkNode()}}));
  auto request = [](std::string client) {
    return Msg(proto::kAgentInitRequest,
               [&](auto& d) { d.AgentInitRequest = proto::AgentInitRequest{.ClientId = client}; });
  };
  // Each request waits for its own write, which fixes the order of the three state writes and of
  // the AddRequest commands.
  const std::string first = Send(f, "n1", request("8"));
  ASSERT_TRUE(f.kv->WaitWrites(1));
  const std::string second = Send(f, "n1", request("9"));
  ASSERT_TRUE(f.kv->WaitWrites(2));
  const std::string other = Send(f, "n2", request("3"));
  ASSERT_TRUE(f.kv->WaitWrites(3));
  // The answer for client 9 settles everything held for n1, so the older request of client 8 is
  // trimmed in the same write and gets no reply of its own.
  ASSERT_TRUE(f.gate->result.Send(kBg, AgentSyncEvent{"n1", "9"}));
  ASSERT_TRUE(f.kv->WaitWrites(4));
  // n2 leaves: its held request goes with the leave's write.
  const std::string leave =
      Send(f, "n1",
           Msg(proto::kNodeLeave, [](auto& d) { d.NodeLeave = proto::NodeLeave{.NodeId = "n2"}; }));
  ASSERT_TRUE(f.kv->WaitWrites(5));
  // Writes one to three hold the requests without a trim, the fourth answers n1, and the fifth
  // trims the leave message first and then n2's request.
  EXPECT_EQ(
      DescribeAll(f.kv->Writes()),
      (std::vector<Strings>{{"state"},
                            {"state"},
                            {"state"},
                            {"inbox n1 agent_init_reply", "trim n1/" + first, "trim n1/" + second},
                            {"state", "trim n1/" + leave, "trim n2/" + other}}));
  // The answer itself sends the gate no command; the leave removes n2 from both the crash
  // processor and the gate.
  EXPECT_EQ(f.cmds.Take(), (Strings{"AddRequest n1 8", "AddRequest n1 9", "AddRequest n2 3",
                                    "DeleteNodeForcefully n2", "DeleteRequest n2"}));
}

// Since a held request is still in the outbox, a new instance over the same store reads it again
// and hands it to its own gate.
TEST(MasterLoop, HeldAgentRequestIsMetAgainByTheNextInstance) {
  auto store = std::make_shared<testing::clusterClient>("c1");
  std::string id;
  {
    loopFixture f;
    ASSERT_TRUE(Started(f, {{"n1", OkNode()}}));
    id = Send(f, "n1", Msg(proto::kAgentInitRequest, [](auto& d) {
                d.AgentInitRequest = proto::AgentInitRequest{.ClientId = "8"};
              }));
    ASSERT_TRUE(f.kv->WaitWrites(1));
    f.loop->Stop();  // the gate still holds the request
    // This destroys the doubles the old loop owned, so f.crash and f.gate must not be used until
    // they are set again.
    f.loop.reset();
    // The same store under a new instance.
    f.hb->Close();
    auto next = std::make_unique<MasterLoop>(
        f.kv, std::make_shared<heartbeat::Watcher>(kBg, f.store), scripting::Default(),
        MasterLoopSeams{.Clock = &f.clock,
                        .ConfigMonitor = &f.config,
                        .Metrics = &f.metrics,
                        .NewCrashProcessor =
                            [&](auto l, auto&& n) {
                              return std::make_unique<testing::crashDouble>(f.cmds, l, n);
                            },
                        .NewAgentSyncer =
                            [&](auto d) {
                              auto g = std::make_unique<testing::gateDouble>(f.cmds, d);
                              // The pointer is taken before ownership goes to the loop. Without
                              // it, the Send below would go to the gate of the destroyed instance.
                              f.gate = g.get();
                              return g;
                            }});
    // The first instance also recorded "AddRequest n1 8". With that left in place the wait below
    // would be met before the new instance had done anything.
    f.cmds.Take();
    ASSERT_FALSE(next->Start(kBg));
    ASSERT_TRUE(f.cmds.WaitFor("AddRequest n1 8"));
    ASSERT_TRUE(f.gate->result.Send(kBg, AgentSyncEvent{"n1", "8"}));
    // Write one is the first instance's hold, two is the second's hold of the same request, and
    // three is the reply, hence index 2 below.
    ASSERT_TRUE(f.kv->WaitWrites(3));
    const Strings want = {"inbox n1 agent_init_reply", "trim n1/" + id};
    EXPECT_EQ(Describe(f.kv->Writes().at(2)), want);
    next->Stop();
  }
}

// A message is trimmed in the same write that stores its effect. When that write fails, neither
// happens, so the next instance can handle the message from the start.
TEST(MasterLoop, FailedWriteIsMetAgainAndLandsOnce) {
  loopFixture f;
  ASSERT_TRUE(Started(f, {{"n1", OkNode()}}));
  auto lost = base::New("connection lost");
  // Only the next multi-key write fails; the later instance writes through the same client and
  // succeeds.
  f.kv->FailNext(lost);
  const std::string id = Send(f, "n2", Msg(proto::kNodeJoin, [](auto& d) {
                                d.NodeJoin = proto::NodeJoin{.NodeAddress = "10.0.0.2"};
                              }));
  auto err = f.loop->Error().Recv(base::WithTimeout(kBg, testing::kTestDeadline).first);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(*err, lost);
  f.loop->Stop();
  // The stored state must not have the node yet, or the join met again would be refused as a node
  // already registered.
  EXPECT_FALSE(f.Stored().Nodes.contains("n2"));

  // A fresh instance over the same store (the guard's restart) meets the message again.
  f.loop.reset();
  f.hb->Close();
  // The double it pointed to was destroyed together with the loop.
  f.crash = nullptr;
  auto hb = std::make_shared<heartbeat::Watcher>(kBg, f.store);
  // The watch is started before the new loop. It gives no events for keys that already exist.
  ASSERT_FALSE(hb->WithoutInitialEvents().WatchAll());
  MasterLoop next(
      f.kv, hb, scripting::Default(),
      {.Clock = &f.clock,
       .ConfigMonitor = &f.config,
       .Metrics = &f.metrics,
       .NewCrashProcessor =
           [&](auto l, auto&& n) { return std::make_unique<testing::crashDouble>(f.cmds, l, n); },
       .NewAgentSyncer = [&](auto d) { return std::make_unique<testing::gateDouble>(f.cmds, d); }});
  ASSERT_FALSE(next.Start(kBg));
  // The failed write is not counted, so the first recorded one is the retry. Neither node has a
  // heartbeat, so the join brings no broadcast with it.
  ASSERT_TRUE(f.kv->WaitWrites(1));
  const std::vector<Strings> want = {{"state", "trim n2/" + id}};
  EXPECT_EQ(DescribeAll(f.kv->Writes()), want);
  next.Stop();
  hb->Close();
  EXPECT_EQ(f.Stored().Nodes.at("n2").Address, "10.0.0.2");
}

// Crash batches: the state after, the one write, and the commands.
TEST(MasterLoop, CrashBatchTable) {
  using Nodes = std::map<std::string, Node>;
  const proto::Annotations host2 = {{"node-hostname", "h2"}};
  auto crashed = [](int times) {
    Node n = NewNodeBuilder().Address("10.0.0.2").Annotations({{"node-hostname", "h2"}}).Build();
    // The crashes are one second apart, so all of them fall within the same hour.
    for (int i = 0; i < times; ++i)
      n.CrashHistory.push_back(base::Time::Date(2024, 3, 5, 10, 0, i, 0));
    return n;
  };
  // n2 suspended, with its tokens all the per-hour one, and never pending.
  auto suspended = [](size_t tokens) {
    // The count is captured by value, because the returned function is called long after this one
    // has ended.
    return [tokens](const globalstate::Cluster& c) {
      const Node& n = c.Nodes.at("n2");
      EXPECT_EQ(n.Status, "suspended");
      EXPECT_EQ(n.PendingClientId, "");
      // Fatal on purpose: it leaves the check before the loop looks at tokens whose number is
      // already wrong.
      ASSERT_EQ(n.SuspendTokens.size(), tokens);
      for (const auto& t : n.SuspendTokens) {
        EXPECT_EQ(t.Id, "node_crash_per_hour_threshold");
        EXPECT_EQ(t.Description, "Reached NODE_CRASH_PER_HOUR_THRESHOLD. See 'man korvel'.");
      }
    };
  };
  struct Case {
    std::string what;
    Nodes nodes;
    bool tokens;  // the cluster has "ob:nst"
    // The current crash counts towards the threshold: two earlier crashes plus this one reach 3.
    // Zero turns the check off, even with five earlier crashes.
    uint64_t perHour;
    // An event is node, client and a flag. With the flag true the node gets an execute_request: in
    // "two events, one write" n2 gets one and n3, whose flag is false, does not.
    std::vector<CrashEvent> batch;
    Strings cmds;
    // A new suspension makes two writes, the broadcast first and then the state. A node that was
    // suspended already brings no second broadcast, so only the state is written.
    std::vector<Strings> writes;
    std::function<void(const globalstate::Cluster&)> check;
  };
  const Case cases[] = {
      {"the sole node is the master",
       {{"m1", OkNode()}},
       false,
       0,
       {{"m1", "4", true}},
       {"DeleteNodeForcefully m1"},
       {},
       [](const auto& c) { EXPECT_EQ(c.Nodes.at("m1").Status, "ok"); }},
      {"the master among two",
       {{"m1", OkNode()}, {"n2", crashed(0)}},
       false,
       0,
       {{"m1", "4", true}},
       {"InitNode m1"},
       {{"inbox m1 execute_request", "state"}},
       [](const auto& c) {
         // With a second node registered, the master's crash is handled like any other: m1 becomes
         // pending for client 4.
         EXPECT_EQ(c.Nodes.at("m1").Status, "pending");
         EXPECT_EQ(c.Nodes.at("m1").PendingClientId, "4");
       }},
      {"two events, one write",
       {{"m1", OkNode()}, {"n2", crashed(0)}, {"n3", OkNode()}},
       false,
       0,
       {{"n2", "5", true}, {"n3", "6", false}},
       {"InitNode n2", "InitNode n3"},
       {{"inbox n2 execute_request", "state"}},
       [](const auto& c) {
         EXPECT_EQ(c.Nodes.at("n2").Status, "pending");
         EXPECT_EQ(c.Nodes.at("n3").Status, "pending");
       }},
      {"unregistered node",
       {{"m1", OkNode()}},
       false,
       0,
       {{"n9", "5", true}},
       {"InitNode n9"},
       {{"inbox n9 execute_request", "state"}},
       [](const auto& c) { EXPECT_FALSE(c.Nodes.contains("n9")); }},
      {"per-hour threshold with tokens",
       {{"m1", OkNode()}, {"n2", crashed(2)}},
       true,
       3,
       {{"n2", "5", true}},
       {"DeleteNodeForcefully n2"},
       {{"inbox m1 execute_request"}, {"state"}},
       suspended(1)},
      {"per-hour threshold without tokens",
       {{"m1", OkNode()}, {"n2", crashed(2)}},
       false,
       3,
       {{"n2", "5", true}},
       {"DeleteNodeForcefully n2"},
       {{"inbox m1 execute_request"}, {"state"}},
       suspended(0)},
      {"threshold 0 never suspends",
       {{"m1", OkNode()}, {"n2", crashed(5)}},
       true,
       0,
       {{"n2", "5", false}},
       {"InitNode n2"},
       {{"state"}},
       [](const auto& c) { EXPECT_EQ(c.Nodes.at("n2").Status, "pending"); }},
      {"already suspended, threshold reached again",
       {{"m1", OkNode()}, {"n2", WithStatus(crashed(2), "suspended")}},
       true,
       3,
       {{"n2", "5", true}},
       {"DeleteNodeForcefully n2"},
       {{"state"}},
       suspended(1)},  // not a second token
      {"suspended after the batch formed",
       {{"m1", OkNode()}, {"n2", WithStatus(crashed(0), "suspended")}},
       true,
       3,
       {{"n2", "5", true}},
       {"DeleteNodeForcefully n2"},
       {{"state"}},
       suspended(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    loopFixture f;
    globalstate::Cluster before = globalstate::NewCluster();
    before.Nodes = c.nodes;
    // Done before the token capability is added below, which then comes on top of this list.
    before.UpdateCapabilities();
    if (c.tokens) before.Capabilities.push_back(std::string(proto::kCapObNst));
    // The row is picked by the start of its name, so renaming it would leave the node without its
    // seeded token.
    if (c.what.starts_with("already")) {
      proto::NodeSuspendToken t;
      t.Id = "node_crash_per_hour_threshold";
      t.Description = "Reached NODE_CRASH_PER_HOUR_THRESHOLD. See 'man korvel'.";
      // One token of the same id is there already, and the check asks for exactly one afterwards,
      // so the new threshold hit must not add another.
      before.Nodes.at("n2").SuspendTokens.push_back(t);
    }
    f.Seed(before);
    // Only m1 is online, which makes it the sole receiver of a suspension broadcast.
    f.Heartbeat("m1", "1");
    f.config.Set(globalconf::NODE_CRASH_PER_HOUR_THRESHOLD, globalconf::Value::OfUint(c.perHour));
    ASSERT_FALSE(f.Start());
    SkipStart(f);
    logging::CaptureForTest cap;
    ASSERT_TRUE(f.crash->crash.Send(kBg, c.batch));
    // Handled once the next hand-off is taken.
    ASSERT_TRUE(f.crash->status.Send(kBg, before.Lockout));
    EXPECT_EQ(DescribeAll(f.kv->Writes()), c.writes);
    EXPECT_EQ(f.cmds.Take(), c.cmds);
    c.check(f.Stored());
    // Crash records are stamped with the loop's clock and not with real time. The monotonic part
    // is dropped because the records do not carry it.
    for (const auto& r : cap.Find("node crash")) EXPECT_EQ(r.time, f.clock.Now().StripMono());
    // Also picked by name. The counter is labelled with the node and its hostname annotation, and
    // one suspension counts once, with or without tokens.
    if (c.what.starts_with("per-hour")) {
      EXPECT_EQ(Samples(f, "korvel_node_crash_threshold"),
                Strings{"korvel_node_crash_threshold{client_node=\"n2\",hostname=\"h2\"} 1"});
    }
  }
}

TEST(MasterLoop, SoleNodeExceptionLogsThroughTheBaseLogger) {
  loopFixture f;
  ASSERT_TRUE(Started(f, {{"m1", OkNode()}}));
  logging::CaptureForTest cap;
  ASSERT_TRUE(f.crash->crash.Send(kBg, {{"m1", "4", true}}));
  // Taken only after the crash batch is finished, so the log can be read right after it.
  ASSERT_TRUE(f.crash->status.Send(kBg, "none"));
  auto got = cap.Find("ignoring master crash since it's the sole registered node in the cluster");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].level, logging::Level::Warning);
  // This warning has no component field, unlike the unregister warnings in EvacuationTable, which
  // carry "master_loop".
  EXPECT_EQ(got[0].Find("component"), nullptr);
}

TEST(MasterLoop, FailedSuspensionBroadcastIsReportedAndTheBatchGoesOn) {
  loopFixture f;
  Node n2 = OkNode("10.0.0.2");
  // One earlier crash plus the one in the batch reaches the threshold of 2 set below.
  n2.CrashHistory = {base::Time::Date(2024, 3, 5, 10, 0, 0, 0)};
  f.Heartbeat("m1", "1");
  f.config.Set(globalconf::NODE_CRASH_PER_HOUR_THRESHOLD, globalconf::Value::OfUint(2));
  ASSERT_TRUE(Started(f, {{"m1", OkNode()}, {"n2", n2}, {"n3", OkNode("10.0.0.3")}}));
  auto lost = base::New("connection lost");
  f.kv->FailNext(lost);  // the broadcast's write
  // n2's event fails on its broadcast, and n3's still has to be handled in the same batch.
  ASSERT_TRUE(f.crash->crash.Send(kBg, {{"n2", "5", false}, {"n3", "6", true}}));
  auto err = f.loop->Error().Recv(base::WithTimeout(kBg, testing::kTestDeadline).first);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(*err, lost);
  // The failed broadcast is not counted, so this waits for the write that closes the batch.
  ASSERT_TRUE(f.kv->WaitWrites(1));
  const std::vector<Strings> want = {{"inbox n3 execute_request", "state"}};
  EXPECT_EQ(DescribeAll(f.kv->Writes()), want);
  const auto after = f.Stored();
  // The suspension holds although its broadcast was lost: it is saved together with n3's change in
  // the batch's one state write.
  EXPECT_EQ(after.Nodes.at("n2").Status, "suspended");
  EXPECT_EQ(after.Nodes.at("n3").Status, "pending");
  EXPECT_EQ(f.cmds.Take(), (Strings{"DeleteNodeForcefully n2", "InitNode n3"}));
}

// Hook scripts answered by the test: "schedule" prints `placements`, an "unregister" of a
// resource named in `failing` fails, a script named in `missing` fails as missing, and the
// unregister scripts wait for the loop's end when `holdUnregister` is set.
struct hookAnswers {
  // One line for each resource, with the target node second and the resource third: "x n3 r2"
  // sends r2 to n3, while "broken yes r2" puts r2 among the broken ones.
  std::string placements;
  std::set<std::string> failing;
  std::set<std::string> missing;
  bool holdUnregister = false;

  void Install(scripting::FakeScripts& s) const {
    // Captures a copy of the whole object, so Install can be called on a temporary, as some tests
    // below do.
    s.Answer = [*this](const base::Context& ctx, const scripting::FakeScripts::Call& c) {
      // Checked before everything else, so a missing script fails without printing placements or
      // waiting.
      if (missing.contains(c.name)) return base::New("script " + c.name + " not found");
      if (c.name == "schedule" && c.ops.OutputHandler) {
        scripting::StringReader r(placements);
        c.ops.OutputHandler(r);
      }
      // Scripts other than "unregister" succeed; a default Error means no error.
      if (c.name != "unregister") return base::Error();
      if (holdUnregister) {
        // Nothing is ever sent on this channel, so the receive ends only when the context does,
        // and the script then returns the context's error.
        base::Chan<base::Unit>{0}.Recv(ctx);
        return ctx.Err();
      }
      // Cuts the nine characters of "RESOURCE=" off, so "RESOURCE=b1" gives "b1". RESOURCE has to
      // be the first variable of the call.
      return failing.contains(c.ops.Environment.at(0).substr(9))  // RESOURCE=<name>
                 ? base::New("unregister failed")
                 : base::Error();
    };
  }
};

// Every call so far as "name env..." (unregister calls sorted, as they run in parallel).
Strings DrainCalls(scripting::FakeScripts& s) {
  // Unregister calls are gathered apart, sorted and put at the end; the other calls keep the order
  // they were made in.
  Strings out, unregister;
  // Takes what is there and does not wait, so the loop should be stopped first or a late call
  // would be missed.
  while (auto c = s.calls.TryRecv()) {
    std::string text = c->name;
    for (const auto& e : c->ops.Environment) text += " " + e;
    if (c->ops.IgnoreMissingScript) text += " ignore-missing";
    if (c->ops.ExecuteAll) text += " all";
    (c->name == "unregister" ? unregister : out).push_back(text);
  }
  std::sort(unregister.begin(), unregister.end());
  out.insert(out.end(), unregister.begin(), unregister.end());
  return out;
}

// Manual relocation and the re-placement of broken resources: n1 holds r1 and r2, b1 and b2
// are broken, r1 (from n1) and b0 (from broken) are on their way to n2, n1 to n3 are online
// (n1's client is 1); the scripts place as each case says.
TEST(MasterLoop, RelocationMessageTable) {
  auto relocate = [](std::string name) {
    return Msg(proto::kResourceRelocate, [name](auto& d) {
      d.ResourceRelocate = proto::ResourceRelocate{.Name = name, .NodeId = "n1"};
    });
  };
  auto cleanup = [](std::string name, bool deleteOnFailure) {
    return Msg(proto::kCleanupBroken, [=](auto& d) {
      d.CleanupBroken = proto::CleanupBroken{.Name = name, .DeleteOnFailure = deleteOnFailure};
    });
  };
  const Strings broadcast = {"inbox n1 execute_request", "inbox n2 execute_request",
                             "inbox n3 execute_request"};
  const std::string unregisterB1 =
      "unregister RESOURCE=b1 SRC_NODE=broken DST_NODE=n2 RESOURCE_PATH=/b1 EVENT=RES_BROKEN";
  const std::string unregisterB2 =
      "unregister RESOURCE=b2 SRC_NODE=broken DST_NODE=n3 RESOURCE_PATH=/b2 EVENT=RES_BROKEN";
  struct Case {
    std::string what;
    proto::OutboxMessage msg;
    hookAnswers hooks;
    std::vector<Strings> writes;  // "trim" for the message's own
    Strings calls;
    Strings broken;
    // target/source/name of each resource in transition, besides n1's r1 to n2 seeded
    Strings moving;
    bool deleteOnFailure = false;  // the marks of the moving broken resources
  };
  const std::string relocNotify = "notify EVENT=RES_RELOC SRC_NODE_ID=n1 RESOURCE=r2 all";
  const Case cases[] = {
      {"manual relocation",
       relocate("r2"),
       {.placements = "x n3 r2\n"},
       {broadcast, {"inbox n1 unregister_request", "state", "trim"}},
       {relocNotify, "schedule"},
       {"b1", "b2"},
       {"n3/n1/r2"}},
      {"manual relocation merged with the one under way to the same target",
       relocate("r2"),
       {.placements = "x n2 r2\n"},
       {broadcast, {"inbox n1 unregister_request", "state", "trim"}},
       {relocNotify, "schedule"},
       {"b1", "b2"},
       {"n2/n1/r2"}},
      {"manual relocation onto its own node",
       relocate("r2"),
       {.placements = "x n1 r2\n"},
       {broadcast, {"state", "trim"}},
       {relocNotify, "schedule"},
       {"b1", "b2"},
       {}},
      {"manual relocation onto an unknown node",
       relocate("r2"),
       {.placements = "x ghost r2\n"},
       {broadcast, {"state", "trim"}},
       {relocNotify, "schedule"},
       {"b1", "b2"},
       {}},
      {"broken merged with the one under way to the same target",
       cleanup("b2", false),
       {.placements = "x n2 b2\n"},
       {{"inbox n2 relocate_request", "state", "trim"}},
       {"schedule",
        "unregister RESOURCE=b2 SRC_NODE=broken DST_NODE=n2 RESOURCE_PATH=/b2 "
        "EVENT=RES_BROKEN"},
       {"b1"},
       {"n2/broken/b2"}},
      {"manual relocation placed into broken",
       relocate("r2"),
       {.placements = "broken yes r2\n"},
       {broadcast, {"state", "trim"}},
       {"notify EVENT=RES_RELOC SRC_NODE_ID=n1 RESOURCE=r2 all", "schedule"},
       {"b1", "b2", "r2"},
       {}},
      {"one broken, deleted on failure",
       cleanup("b1", true),
       {.placements = "x n2 b1\n"},
       {{"inbox n2 relocate_request", "state", "trim"}},
       {"schedule", unregisterB1},
       {"b2"},
       {"n2/broken/b1"},
       true},
      {"all broken, one failing, deleted on failure",
       cleanup("", true),
       {.placements = "x n2 b1\nx n3 b2\n", .failing = {"b2"}},
       {{"inbox n2 relocate_request", "state", "trim"}},
       {"schedule", unregisterB1, unregisterB2},
       {},
       {"n2/broken/b1"},
       true},
      {"all broken, one failing, kept",
       cleanup("", false),
       {.placements = "x n2 b1\nx n3 b2\n", .failing = {"b2"}},
       {{"inbox n2 relocate_request", "state", "trim"}},
       {"schedule", unregisterB1, unregisterB2},
       {"b2"},
       {"n2/broken/b1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    loopFixture f;
    scripting::FakeScripts scripts;
    c.hooks.Install(scripts);
    f.scripts = &scripts;
    globalstate::Cluster before = globalstate::NewCluster();
    before.Nodes = {{"n1", OkNode("10.0.0.1", {{"r1", Res("/p1")}, {"r2", Res("/p2")}})},
                    {"n2", OkNode("10.0.0.2")},
                    {"n3", OkNode("10.0.0.3")}};
    before.Broken = {{"b1", Res("/b1")}, {"b2", Res("/b2")}};
    before.Transition.Add("n1", "n2", {{"r1", Res("/p1")}});
    before.Transition.Add("broken", "n2", {{"b0", Res("/b0")}});
    f.Seed(before);
    f.Heartbeat("n1", "1");
    f.Heartbeat("n2", "2");
    f.Heartbeat("n3", "3");
    ASSERT_FALSE(f.Start());
    SkipStart(f);
    const std::string id = Send(f, "n2", c.msg);
    ASSERT_TRUE(f.kv->WaitWrites(c.writes.size()));
    f.loop->Stop();
    std::vector<Strings> want = c.writes;
    for (auto& w : want) {
      if (w.back() == "trim") w.back() = "trim n2/" + id;
    }
    const auto written = f.kv->Writes();
    auto got = DescribeAll(written);
    if (c.writes.size() == 2) {
      std::sort(got[0].begin(), got[0].end());
      // Every node's "notify" sees the upper-cased event and the source's client id.
      for (const auto& kv : written[0]) {
        proto::InboxMessage m;
        ASSERT_FALSE(kvclient::Unmarshal(kv.Value, m));
        ASSERT_TRUE(m.Data.ExecuteRequest.has_value());
        Strings env = m.Data.ExecuteRequest->Environment;
        ASSERT_FALSE(env.empty());
        EXPECT_TRUE(env[0].starts_with("EVENT_ID="));
        env.erase(env.begin());
        EXPECT_EQ(env, (Strings{"EVENT=RES_RELOCATION", "SRC_NODE_ID=n1", "SRC_NODE_IP=10.0.0.1",
                                "RESOURCE=" + c.msg.Data.ResourceRelocate->Name, "CLIENT_ID=1"}));
      }
    }
    EXPECT_EQ(got, want);
    Strings calls = DrainCalls(scripts);
    for (auto& g : calls) {
      if (g.starts_with("schedule")) g = "schedule";
    }
    EXPECT_EQ(calls, c.calls);
    const auto after = f.Stored();
    Strings broken, moving;
    for (const auto& [name, r] : after.Broken) broken.push_back(name);
    EXPECT_EQ(broken, c.broken);
    for (const auto& [target, sources] : after.Transition) {
      for (const auto& [source, rs] : sources) {
        for (const auto& [name, r] : rs) {
          const bool seeded =
              (source == "n1" && name == "r1") || (source == "broken" && name == "b0");
          if (target == "n2" && seeded) continue;
          moving.push_back(target + "/" + source + "/" + name);
          if (source == "broken") {
            EXPECT_EQ(r.Broken && r.Broken->DeleteOnRelocationFailure, c.deleteOnFailure);
          }
        }
      }
    }
    EXPECT_EQ(moving, c.moving);
    // What was under way before stays in transition beside what joined it.
    EXPECT_TRUE(after.Transition.at("n2").at("n1").contains("r1"));
    EXPECT_TRUE(after.Transition.at("n2").at("broken").contains("b0"));
    // A manually moved resource stays on its source's list until its relocation reply.
    EXPECT_EQ(after.Nodes.at("n1").Resources.Content.contains("r2"),
              c.what != "manual relocation placed into broken");
    if (c.what == "all broken, one failing, kept") {
      EXPECT_TRUE(after.Broken.at("b2").Broken->Msg.find(
                      "\"msg\":\"resource moved to broken because master failed to unregister "
                      "it\"") != std::string::npos);
    }
    EXPECT_FALSE(f.loop->Error().TryRecv());
  }
}

// A node "pending" in the stored state (n2, client 5) is resumed at start and evacuated
// to the online n3.
TEST(MasterLoop, EvacuationTable) {
  auto three = globalstate::ResourceMap{{"r1", Res("/p1")}, {"r2", Res("/p2")}, {"r3", Res("/p3")}};
  struct Case {
    std::string what;
    globalstate::ResourceMap resources;
    hookAnswers hooks;
    Strings gate;
    std::vector<Strings> writes;  // after the broadcast's
    Strings broken;
    Strings moving;  // in transition from n2 to n3
    Strings unregister;
    std::string mark;  // of the broken ones; empty: the record of a failed unregister
  };
  const Case cases[] = {
      {"nothing to move", {}, {}, {"InitNode n2", "RelocateCount n2 0"}, {{"state"}}, {}, {}, {}},
      {"every unregister failing",
       {{"r1", Res("/p1")}},
       {.placements = "x n3 r1\n", .failing = {"r1"}},
       {"InitNode n2", "RelocateCount n2 0"},
       {{"state"}},
       {"r1"},
       {},
       {"unregister RESOURCE=r1 SRC_NODE=n2 DST_NODE=n3 RESOURCE_PATH=/p1 EVENT=NODE_CRASHED"}},
      {"three with one failure",
       three,
       {.placements = "x n3 r1\nx n3 r2\nx n3 r3\n", .failing = {"r2"}},
       {"InitNode n2", "RelocateCount n2 2"},
       {{"inbox n3 relocate_request", "state"}},
       {"r2"},
       {"r1", "r3"},
       {"unregister RESOURCE=r1 SRC_NODE=n2 DST_NODE=n3 RESOURCE_PATH=/p1 EVENT=NODE_CRASHED",
        "unregister RESOURCE=r2 SRC_NODE=n2 DST_NODE=n3 RESOURCE_PATH=/p2 EVENT=NODE_CRASHED",
        "unregister RESOURCE=r3 SRC_NODE=n2 DST_NODE=n3 RESOURCE_PATH=/p3 EVENT=NODE_CRASHED"}},
      {"placed on the node itself",
       {{"r1", Res("/p1")}},
       {.placements = "x n2 r1\n"},
       {"InitNode n2", "RelocateCount n2 0"},
       {{"state"}},
       {"r1"},
       {},
       {},
       "scheduler placed resource on node \"n2\" which it leaves"},
      {"placed on an unknown node",
       {{"r1", Res("/p1")}},
       {.placements = "x ghost r1\n"},
       {"InitNode n2", "RelocateCount n2 0"},
       {{"state"}},
       {"r1"},
       {},
       {},
       "scheduler placed resource on unregistered node \"ghost\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    loopFixture f;
    scripting::FakeScripts scripts;
    c.hooks.Install(scripts);
    f.scripts = &scripts;
    f.Heartbeat("m1", "1");
    f.Heartbeat("n3", "3");
    f.Seed({{"m1", OkNode()},
            {"n2", WithStatus(OkNode("10.0.0.2", c.resources), "pending", "5")},
            {"n3", OkNode("10.0.0.3")}});
    logging::CaptureForTest cap;
    ASSERT_FALSE(f.Start());
    ASSERT_TRUE(f.kv->WaitWrites(2));
    f.loop->Stop();
    const auto writes = DescribeAll(f.kv->Writes());
    ASSERT_EQ(writes.size(), 2u);
    Strings broadcast = writes[0];
    std::sort(broadcast.begin(), broadcast.end());
    EXPECT_EQ(broadcast, (Strings{"inbox m1 execute_request", "inbox n3 execute_request"}));
    EXPECT_EQ(std::vector<Strings>(writes.begin() + 1, writes.end()), c.writes);
    Strings gate;
    for (auto& cmd : f.cmds.Take()) {
      if (cmd.starts_with("InitNode") || cmd.starts_with("RelocateCount")) gate.push_back(cmd);
    }
    EXPECT_EQ(gate, c.gate);
    Strings calls = {"revoke CLUSTER_NAME=c1 CLIENT_ID=5 all",
                     "notify EVENT=NODE_CRASHED SRC_NODE_ID=n2 all",
                     "node_crash SRC_NODE_ID=n2 ignore-missing all"};
    if (!c.resources.empty()) calls.push_back("schedule");
    calls.insert(calls.end(), c.unregister.begin(), c.unregister.end());
    Strings got = DrainCalls(scripts);
    for (auto& g : got) {
      if (g.starts_with("schedule")) g = "schedule";  // its list files are temporary
    }
    EXPECT_EQ(got, calls);

    const auto after = f.Stored();
    const Node& n2 = after.Nodes.at("n2");
    EXPECT_EQ(n2.Status, "ok");
    EXPECT_EQ(n2.PendingClientId, "");
    EXPECT_TRUE(n2.Resources.Content.empty());
    Strings broken, moving;
    for (const auto& [name, r] : after.Broken) broken.push_back(name);
    EXPECT_EQ(broken, c.broken);
    auto t = after.Transition.find("n3");
    if (t != after.Transition.end() && t->second.contains("n2")) {
      for (const auto& [name, r] : t->second.at("n2")) moving.push_back(name);
    }
    EXPECT_EQ(moving, c.moving);
    EXPECT_EQ(cap.Has("no resources are left to be relocated from node after scheduling, "
                      "stopping evacuation"),
              !c.resources.empty() && c.moving.empty());
    for (const auto& name : c.broken) {
      const auto& mark = after.Broken.at(name).Broken;
      ASSERT_TRUE(mark.has_value());
      EXPECT_TRUE(mark->Timestamp.Equal(f.clock.Now()));
      if (!c.mark.empty()) {
        EXPECT_EQ(mark->Msg, c.mark);
        continue;
      }
      auto j = nlohmann::json::parse(mark->Msg);
      EXPECT_TRUE(mark->Msg.ends_with("}\n"));
      EXPECT_EQ(j["msg"], "resource moved to broken because master failed to unregister it");
      EXPECT_EQ(j["error"], "unregister failed");
      EXPECT_EQ(j["resource_id"], name);
      EXPECT_EQ(j["node_id"], "n2");
      EXPECT_EQ(j["component"], "master_loop");
      EXPECT_EQ(j["level"], "warning");
    }
    EXPECT_FALSE(f.loop->Error().TryRecv());
  }
}

// A failed crash-handling step ends the handling: the error is offered once, nothing is
// written after it and the node stays "pending" for the next instance.
TEST(MasterLoop, FailedCrashHandlingLeavesTheNodePending) {
  struct Case {
    std::string missing;
    Strings calls;
    // The broadcast falls between notify and schedule: a failure in notify leaves 0 writes, one in
    // schedule leaves 1.
    size_t writes;  // the broadcast's, once reached
  };
  const Case cases[] = {
      {"revoke", {"revoke"}, 0},
      {"notify", {"revoke", "notify"}, 0},
      {"schedule", {"revoke", "notify", "node_crash", "schedule"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.missing);
    loopFixture f;
    scripting::FakeScripts scripts;
    // The placements do not matter here, since the script that would print them is the one missing
    // in the last row.
    hookAnswers{.placements = "", .missing = {c.missing}}.Install(scripts);
    f.scripts = &scripts;
    f.Heartbeat("m1", "1");
    f.Seed({{"m1", OkNode()},
            {"n2", WithStatus(OkNode("10.0.0.2", {{"r1", Res("/p1")}}), "pending", "5")}});
    ASSERT_FALSE(f.Start());
    auto err = f.loop->Error().Recv(base::WithTimeout(kBg, testing::kTestDeadline).first);
    ASSERT_TRUE(err.has_value());
    // The script's error is offered as it is, with no text added.
    EXPECT_EQ(err->Text(), "script " + c.missing + " not found");
    f.loop->Stop();
    EXPECT_EQ(f.kv->Writes().size(), c.writes);
    Strings names;
    while (auto call = scripts.calls.TryRecv()) names.push_back(call->name);
    // The list ends with the failing script, which shows that no later step was tried.
    EXPECT_EQ(names, c.calls);
    const auto after = f.Stored();
    EXPECT_EQ(after.Nodes.at("n2").Status, "pending");
    // The resource is still on n2, so the next instance finds the node just as this one did.
    EXPECT_EQ(after.Nodes.at("n2").Resources.Content.size(), 1u);
  }
}

// Stopping the loop while the unregister scripts of one evacuation run and the other
// crashed node waits on its hand-over cancels both and returns with every task joined;
// nothing of either evacuation is written.
TEST(MasterLoop, StopDuringUnregisterJoinsEverything) {
  loopFixture f;
  scripting::FakeScripts scripts;
  hookAnswers{.placements = "x n3 r1\nx n3 r2\nx n3 r4\n", .holdUnregister = true}.Install(scripts);
  f.scripts = &scripts;
  f.Heartbeat("m1", "1");
  f.Heartbeat("n3", "3");
  f.Seed({{"m1", OkNode()},
          {"n2", WithStatus(OkNode("10.0.0.2", {{"r1", Res("/p1")}, {"r2", Res("/p2")}}), "pending",
                            "5")},
          {"n3", OkNode("10.0.0.3")},
          {"n4", WithStatus(OkNode("10.0.0.4", {{"r4", Res("/p4")}}), "pending", "6")}});
  ASSERT_FALSE(f.Start());
  const auto deadline = base::WithTimeout(kBg, testing::kTestDeadline).first;
  // Both crash handlings done, and one evacuation unregistering: the other node is
  // handed over only once that one ends.
  for (int crashed = 0, unregistering = 0; crashed < 2 || unregistering == 0;) {
    auto call = scripts.calls.Recv(deadline);
    ASSERT_TRUE(call.has_value());
    if (call->name == "node_crash") ++crashed;
    if (call->name == "unregister") ++unregistering;
  }
  f.loop->Stop();
  EXPECT_FALSE(f.loop->Error().TryRecv());
  EXPECT_EQ(f.kv->Writes().size(), 2u);  // the broadcasts
  const auto after = f.Stored();
  EXPECT_EQ(after.Nodes.at("n2").Status, "pending");
  EXPECT_EQ(after.Nodes.at("n4").Status, "pending");
}

}  // namespace
}  // namespace korvel::monitor
