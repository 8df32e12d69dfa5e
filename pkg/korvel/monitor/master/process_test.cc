/*
 * Checks Process with tables of cases: a state before, one message and its sender, and the state,
 * dirty nodes, log lines and gauge samples expected afterwards. The helpers at the top build
 * nodes, resources and messages in short form, and ProcessTest::Run applies each case to its own
 * copy of the state. The fixture's clock is set to a fixed time, so the stamps of tokens and
 * broken marks can be compared exactly. The last test calls Process directly, because it also
 * covers the messages that return an error.
 */
#include "pkg/korvel/monitor/master/process.h"

#include <gtest/gtest.h>
#include <prometheus/text_serializer.h>

#include "pkg/base/text.h"
#include "pkg/logging/capture.h"

namespace korvel::master {
namespace {

using globalstate::Node;
using globalstate::Resource;
using globalstate::ResourceMap;
using Dirty = std::set<std::string, std::less<>>;
using Lines = std::vector<std::string>;

// The time of tokens and marks that exist before the message. It differs from the fixture's clock,
// so a test can tell a kept stamp from a new one.
const base::Time kEarlier = base::Time::Date(2025, 6, 1, 8, 0, 0, 0);

// Without capabilities the node gets no annotations at all. With them it also gets the hostname
// "host", which shows up as a label of the gauge.
Node N(ResourceMap rs, std::string caps = "", std::string status = "ok") {
  proto::Annotations a;
  if (!caps.empty()) a = {{"node-capabilities", caps}, {"node-hostname", "host"}};
  return globalstate::NewNodeBuilder()
      .Resources(std::move(rs))
      .Annotations(a)
      .Status(status)
      .Build();
}

Resource R(std::string path, int64_t prio = 0) { return Resource{.Priority = prio, .Path = path}; }

// The flag is what relocationReply reads as DeleteOnRelocationFailure; it is off unless a test
// asks for it.
Resource Marked(Resource r, std::string msg, base::Time at, bool deleteOnFailure = false) {
  r.Broken = globalstate::Broken{{std::move(msg), at}, deleteOnFailure};
  return r;
}

// Carries the broken mark along, so that messages can report marked resources.
proto::ClusterResource Stored(const Resource& r) { return {r.Priority, r.Path, r.Broken}; }

// Takes the capabilities as given and does not derive them from the nodes. A case can thus start
// from a set that does not fit its nodes and show that the message recomputes it.
globalstate::Cluster State(std::map<std::string, Node> nodes,
                           proto::Capabilities caps = {"basic"}) {
  globalstate::Cluster c = globalstate::NewCluster();
  c.Nodes = std::move(nodes);
  c.Capabilities = std::move(caps);
  return c;
}

// A case may leave out the fields at the end. They are then empty and still compared, so leaving
// them out claims no dirty node, no log line and no gauge sample.
struct Case {
  std::string name;
  globalstate::Cluster before;
  std::string sender;
  proto::OutboxMessage msg;
  globalstate::Cluster after;
  Dirty dirty;
  Lines logs;   // every record: its message and key fields, in order
  Lines gauge;  // node_crash_threshold samples afterwards
};

class ProcessTest : public ::testing::Test {
 protected:
  base::FakeClock clock_{base::Time::Date(2026, 3, 4, 5, 6, 7, 0)};
  // The same conversion that suspend applies to the clock, so that the expected stamps compare
  // equal.
  const base::Time now_ = clock_.Now().StripMono().Local();

  void Run(const std::vector<Case>& cases) {
    for (const auto& tc : cases) {
      SCOPED_TRACE(tc.name);
      // A new registry for each case, since a gauge set by one case would otherwise show up among
      // the samples of the next.
      auto reg =
          std::make_shared<prometheus::Registry>(prometheus::Registry::InsertBehavior::Throw);
      instrumentation::Metrics metrics(reg);
      // A copy of the state with an empty dirty set, so the table entry itself stays unchanged.
      Cluster c(tc.before);
      logging::CaptureForTest cap;
      // A failure here returns from Run, so the cases after it in the same table are not run.
      ASSERT_FALSE(Process(tc.msg, tc.sender, c, logging::Entry(), {&clock_, &metrics}));
      // Compares the plain state only; the dirty set belongs to the derived class and is checked
      // on its own below.
      EXPECT_EQ(static_cast<const globalstate::Cluster&>(c), tc.after);
      EXPECT_EQ(c.Dirty(), tc.dirty);
      Lines logs;
      for (const auto& r : cap.Records()) {
        std::string line = r.msg;
        // The order of the keys here fixes the order in the expected lines, whatever order the
        // code logs them in, as in "repetitive node suspend token node_id=n9 token=t1". Other
        // fields, such as the resource text, are not compared.
        for (const char* key : {"resource_id", "node_id", "token", "resolution"}) {
          if (const auto* v = r.Find(key)) line += fmt::format(" {}={}", key, v->Text());
        }
        logs.push_back(line);
      }
      EXPECT_EQ(logs, tc.logs);
      Lines gauge;
      for (auto& l : base::Split(prometheus::TextSerializer().Serialize(reg->Collect()), "\n")) {
        // The brace in the prefix selects the samples and passes over the HELP and TYPE lines,
        // which start with "#". A gauge that was never set gives no sample.
        if (base::HasPrefix(l, "korvel_node_crash_threshold{")) gauge.push_back(l);
      }
      EXPECT_EQ(gauge, tc.gauge);
    }
  }
};

proto::OutboxMessage Join(proto::NodeJoin p) {
  return {.Type = "node_join", .Data = {.NodeJoin = p}};
}
proto::OutboxMessage Leave(std::string id) {
  return {.Type = "node_leave", .Data = {.NodeLeave = proto::NodeLeave{id}}};
}
proto::OutboxMessage Resume(std::string id, std::vector<std::string> tokens) {
  return {.Type = "node_resume", .Data = {.NodeResume = proto::NodeResume{id, tokens}}};
}
proto::OutboxMessage Suspend(std::string id, std::vector<proto::SuspendToken> tokens) {
  return {.Type = "node_suspend", .Data = {.NodeSuspend = proto::NodeSuspend{id, tokens}}};
}
proto::OutboxMessage List(proto::ClusterResources rs) {
  return {.Type = "resource_list", .Data = {.ResourceList = proto::ResourceList{rs, 0}}};
}
// Source and target matter to move and rename only. The record is left out unless given, as in a
// delete, a move or a rename.
proto::OutboxMessage Modify(std::string op, std::string name, std::optional<Resource> r = {},
                            std::string source = "", std::string target = "") {
  std::optional<proto::ClusterResource> stored;
  if (r) stored = Stored(*r);
  return {.Type = "resource_modify",
          .Data = {.ResourceModify = proto::ResourceModify{name, stored, op, source, target}}};
}
// The receiving node sends this reply, so only the source is named; the case's sender stands for
// the target.
proto::OutboxMessage Relocated(std::string source,
                               std::map<std::string, proto::RelocationResult> rs) {
  return {.Type = "relocation_reply",
          .Data = {.RelocationReply = proto::RelocationReply{source, rs}}};
}
// The source node sends this reply, so the target is what has to be named.
proto::OutboxMessage Unregistered(std::string target,
                                  std::map<std::string, proto::UnregisterResult> rs) {
  return {.Type = "unregister_reply",
          .Data = {.UnregisterReply = proto::UnregisterReply{target, rs}}};
}
// Note the order: annotations come before the guard, and leaving the guard out means a full
// replacement.
proto::OutboxMessage Annotate(std::string id, proto::Annotations a, proto::Annotations guard = {}) {
  return {.Type = "node_set_annotations",
          .Data = {.NodeSetAnnotations = proto::NodeSetAnnotations{a, guard, id}}};
}

// Joins and leaves change the capabilities and the node entries, but no case here expects a dirty
// node.
TEST_F(ProcessTest, JoinAndLeave) {
  Node n1 = N({{"nfs-1", R("/1")}}, "basic,pr,ob:rlg");
  // A version other than 0 shows that the join of another node leaves it alone when ob:rlg drops
  // out of the cluster's capabilities.
  n1.Resources.Version = 4;
  // Has a mark with the delete flag, to show that a join takes over the broken mark as reported.
  Resource broken = Marked(R("/j", 3), "old", kEarlier, true);
  proto::NodeJoin narrow{
      {{"nfs-j", Stored(broken)}}, {{"node-capabilities", "basic,pr"}}, "10.0.0.2"};
  Node joined = globalstate::NewNodeBuilder()
                    .Resources({{"nfs-j", broken}})
                    .Annotations({{"node-capabilities", "basic,pr"}})
                    .Address("10.0.0.2")
                    .Build();
  // n2 does not offer ob:rlg, so of basic, pr and ob:rlg only basic and pr are left.
  globalstate::Cluster narrowed = State({{"n1", n1}, {"n2", joined}}, {"basic", "pr"});

  Node plain = globalstate::NewNodeBuilder().Address("10.0.0.3").Build();
  // Expected for both nodes once each of them offers ob:rlg: the resource version goes from 0 to
  // 1, for the node already there as well as for the new one.
  Node rlgLater = N({}, "basic,ob:rlg");
  rlgLater.Resources.Version = 1;

  // n2 offers only basic, which holds the cluster at basic although n1 also has pr.
  globalstate::Cluster withTransitions = State({{"n1", N({}, "basic,pr")}, {"n2", N({}, "basic")}});
  // One transition in each direction, so that the leave of n2 is tested both as source and as
  // target.
  withTransitions.Transition.Add("n2", "n1", {{"t1", R("/t1")}});
  withTransitions.Transition.Add("n1", "n2", {{"t2", R("/t2")}});
  withTransitions.Broken["b1"] = R("/b1");
  globalstate::Cluster left = withTransitions;
  left.Nodes.erase("n2");
  // With n2 gone only n1 counts, so pr comes back.
  left.Capabilities = {"basic", "pr"};

  // In the second case n3 joins without annotations and so offers no capability, which leaves the
  // cluster with none, although n1 still has basic.
  Run({
      {"join narrows the capabilities", State({{"n1", n1}}, {"basic", "pr", "ob:rlg"}), "n2",
       Join(narrow), narrowed},
      {"join without annotations", State({{"n1", N({}, "basic")}}), "n3",
       Join({{}, {}, "10.0.0.3"}), State({{"n1", N({}, "basic")}, {"n3", plain}}, {})},
      {"join adding ob:rlg gives version 1", State({{"n1", N({}, "basic,ob:rlg")}}), "n2",
       Join({{}, {{"node-capabilities", "basic,ob:rlg"}, {"node-hostname", "host"}}, ""}),
       State({{"n1", rlgLater}, {"n2", rlgLater}}, {"basic", "ob:rlg"})},
      {"leave widens and keeps transitions and broken", withTransitions, "n1", Leave("n2"), left},
  });
}

TEST_F(ProcessTest, SuspendAndResume) {
  // The reason is derived from the id, so a kept token can be told from one sent again with
  // another reason.
  auto tok = [&](std::string id, base::Time at) {
    return proto::NodeSuspendToken{{id, "why " + id}, at};
  };
  // The status is set apart from the tokens, because a node can be suspended without holding one.
  auto suspended = [&](std::vector<proto::NodeSuspendToken> tokens,
                       std::string status = "suspended") {
    Node n = N({}, "basic");
    n.Status = status;
    n.SuspendTokens = std::move(tokens);
    return State({{"n1", n}});
  };
  // Written out, since the constant in process.cc is in an unnamed namespace and cannot be reached
  // from here.
  const std::string threshold = "node_crash_per_hour_threshold";
  // The hostname label comes from the annotation that N sets along with the capabilities.
  const std::string gauge0 = "korvel_node_crash_threshold{client_node=\"n1\",hostname=\"host\"} 0";
  const std::string gauge1 = "korvel_node_crash_threshold{client_node=\"n1\",hostname=\"host\"} 1";
  // Two cases need care. Resuming the threshold id on a node that holds only x resets the gauge
  // but leaves the node suspended. In the last case t1 is held and t2 comes twice: one t2 is
  // added, with its first reason, and both skipped tokens are logged with the sender n9 and not
  // with the suspended n1.
  Run({
      {"one of two tokens", suspended({tok("a", kEarlier), tok("b", kEarlier)}), "admin",
       Resume("n1", {"a"}), suspended({tok("b", kEarlier)})},
      {"the last token", suspended({tok("b", kEarlier)}), "admin", Resume("n1", {"b"}),
       suspended({}, "ok")},
      {"no token for a node without tokens", suspended({}), "admin", Resume("n1", {}),
       suspended({}, "ok")},
      {"threshold token resets the gauge",
       suspended({tok(threshold, kEarlier)}),
       "n1",
       Resume("n1", {threshold}),
       suspended({}, "ok"),
       {},
       {},
       {gauge0}},
      {"threshold id not held still resets the gauge",
       suspended({tok("x", kEarlier)}),
       "n1",
       Resume("n1", {threshold}),
       suspended({tok("x", kEarlier)}),
       {},
       {},
       {gauge0}},
      {"suspend an ok node",
       suspended({}, "ok"),
       "n1",
       Suspend("n1", {{"t1", "why t1"}, {threshold, "why " + threshold}}),
       suspended({tok("t1", now_), tok(threshold, now_)}),
       {},
       {},
       {gauge1}},
      {"a held and a repeated token are skipped",
       suspended({tok("t1", kEarlier)}),
       "n9",
       Suspend("n1", {{"t1", "again"}, {"t2", "why t2"}, {"t2", "twice"}}),
       suspended({tok("t1", kEarlier), tok("t2", now_)}),
       {},
       {"repetitive node suspend token node_id=n9 token=t1",
        "repetitive node suspend token node_id=n9 token=t2"}},
  });
}

TEST_F(ProcessTest, ResourceList) {
  // Each name in n1 tells its fate: one matches the report, one has another path, one is absent,
  // and two are also broken or in transition.
  globalstate::Cluster base = State({{"n1", N({{"own-same", R("/s", 1)},
                                               {"own-moved", R("/old", 1)},
                                               {"own-gone", R("/g")},
                                               {"own-broken", R("/ob")},
                                               {"own-moving", R("/om")}})},
                                     {"n2", N({{"other", R("/o")}})}});
  base.Broken["b"] = R("/b");
  // Registered on n1 and broken at once, a conflict that the report has to resolve in favour of
  // Broken.
  base.Broken["own-broken"] = R("/ob");
  base.Transition.Add("n1", "n2", {{"t", R("/t")}, {"own-moving", R("/om")}});

  // own-moved takes the reported path, and other is added although n2 has it too, since only the
  // sender's registrations are changed. The three remaining names of n1 are gone.
  globalstate::Cluster reconciled = base;
  reconciled.Nodes["n1"].Resources.Content = {
      {"own-same", R("/s", 1)}, {"own-moved", R("/new", 1)}, {"other", R("/o")}};

  globalstate::Cluster emptied = base;
  emptied.Nodes["n1"].Resources.Content = {};

  // The mark on own-same is the only difference from the registered record. It causes no update
  // and no log line, so a broken mark does not count in the comparison.
  const proto::ClusterResources report = {
      {"b", Stored(R("/b"))},
      {"t", Stored(R("/t"))},
      {"own-same", Stored(Marked(R("/s", 1), "ignored", kEarlier))},
      {"own-moved", Stored(R("/new", 1))},
      {"other", Stored(R("/o"))},
      {"own-broken", Stored(R("/ob"))},
      {"own-moving", Stored(R("/om"))}};
  const proto::ClusterResources unchanged = {{"own-same", Stored(R("/s", 1))}};
  globalstate::Cluster same = State({{"n1", N({{"own-same", R("/s", 1)}})}});
  // The lines of the first pass come before those of the second, each pass in the order of the
  // names. own-broken and own-moving appear in both: first as reported, then as registered. The
  // last case expects an empty dirty set, so a matching report must not mark n1.
  Run({
      {"every conflict resolved",
       base,
       "n1",
       List(report),
       reconciled,
       {"n1"},
       {"a broken resource is reported to be registered on the node resource_id=b "
        "resolution=leave it broken",
        "detect new resource resource_id=other",
        "a broken resource is reported to be registered on the node resource_id=own-broken "
        "resolution=leave it broken",
        "existing resource contents differ resource_id=own-moved",
        "a resource in transition is reported to be registered on the node "
        "resource_id=own-moving resolution=leave it in transition",
        "a resource in transition is reported to be registered on the node resource_id=t "
        "resolution=leave it in transition",
        "found a broken resource which is registered on the node resource_id=own-broken "
        "resolution=remove registration, leave broken",
        "detect resource absence resource_id=own-gone",
        "found a resource in transition which is registered on the node resource_id=own-moving "
        "resolution=remove registration, leave it in transition"}},
      {"an empty report removes everything",
       base,
       "n1",
       List({}),
       emptied,
       {"n1"},
       {"found a broken resource which is registered on the node resource_id=own-broken "
        "resolution=remove registration, leave broken",
        "detect resource absence resource_id=own-gone",
        "detect resource absence resource_id=own-moved",
        "found a resource in transition which is registered on the node resource_id=own-moving "
        "resolution=remove registration, leave it in transition",
        "detect resource absence resource_id=own-same"}},
      {"an identical report changes nothing", same, "n1", List(unchanged), same},
  });
}

TEST_F(ProcessTest, ResourceModify) {
  // Priority, mark and delete flag are all set, so a move or rename that lost one of them would
  // fail the comparison.
  const Resource marked = Marked(R("/a", 5), "m", kEarlier, true);
  globalstate::Cluster base = State({{"n1", N({{"nfs-a", marked}})}, {"n2", N({})}});
  // Sets the contents of both nodes, so each case states in full where the resources end up.
  auto with = [&](ResourceMap n1, ResourceMap n2) {
    globalstate::Cluster c = base;
    c.Nodes["n1"].Resources.Content = std::move(n1);
    c.Nodes["n2"].Resources.Content = std::move(n2);
    return c;
  };
  // Set replaces the whole record, so the mark and the priority 5 are gone, while move and rename
  // keep them. The move is sent by admin, which is not a node here: the source n1 comes from the
  // message, and both n1 and n2 become dirty.
  Run({
      {"add",
       base,
       "n2",
       Modify("resource_operation_add", "nfs-b", R("/b")),
       with({{"nfs-a", marked}}, {{"nfs-b", R("/b")}}),
       {"n2"}},
      {"set",
       base,
       "n1",
       Modify("resource_operation_set", "nfs-a", R("/a2")),
       with({{"nfs-a", R("/a2")}}, {}),
       {"n1"}},
      {"move",
       base,
       "admin",
       Modify("resource_operation_move", "nfs-a", {}, "n1", "n2"),
       with({}, {{"nfs-a", marked}}),
       {"n1", "n2"}},
      {"delete", base, "n1", Modify("resource_operation_delete", "nfs-a"), with({}, {}), {"n1"}},
      {"rename keeps the record",
       base,
       "n1",
       Modify("resource_operation_rename", "nfs-a", {}, "", "nfs-z"),
       with({{"nfs-z", marked}}, {}),
       {"n1"}},
  });
}

// Relocation replies come from the target and unregister replies from the source, so the sender
// changes from dst to src within the table.
TEST_F(ProcessTest, Replies) {
  const Resource fromBroken = Marked(R("/b"), "old", kEarlier);
  // Differs from fromBroken in the delete flag, which decides whether a second failure drops the
  // resource or returns it to Broken.
  const Resource doomed = Marked(R("/d"), "old", kEarlier, true);
  globalstate::Cluster base = State({{"src", N({{"r1", R("/1")}})}, {"dst", N({})}});
  // r1 is in transition and still registered on src, so the unregister case can show that a
  // successful reply changes neither.
  base.Transition.Add("src", "dst", {{"r1", R("/1")}, {"r2", R("/2")}});
  // The source "broken" is not a node of this state; it serves only as part of the key of the
  // transition.
  base.Transition.Add("broken", "dst", {{"b1", fromBroken}, {"b2", doomed}});
  // Runs in the opposite direction, so a reply from dst that names src as the source must not find
  // it.
  base.Transition.Add("dst", "src", {{"back", R("/back")}});

  // Applies the change to a fresh copy of base, so an expected state names only what differs and
  // the cases do not affect each other.
  auto after = [&](auto change) {
    globalstate::Cluster c = base;
    change(c);
    return c;
  };
  const proto::RelocationResult ok{"relocation_ok", ""};
  const proto::RelocationResult failed{"fatal_error", "no space"};
  Run({
      {"relocated out of broken clears the mark",
       base,
       "dst",
       Relocated("broken", {{"b1", ok}}),
       after([&](globalstate::Cluster& c) {
         c.Transition.Delete("b1", "broken", "dst");
         // Without a mark, since a resource that arrived is no longer broken.
         c.Nodes["dst"].Resources.Content["b1"] = R("/b");
       }),
       {"dst"},
       {"relocated resource to node resource_id=b1 node_id=dst",
        "clear broken status for resource resource_id=b1"}},
      {"failing again goes back to broken",
       base,
       "dst",
       Relocated("broken", {{"b1", failed}}),
       after([&](globalstate::Cluster& c) {
         c.Transition.Delete("b1", "broken", "dst");
         // The new message and time replace "old" and kEarlier.
         c.Broken["b1"] = Marked(R("/b"), "no space", now_);
       }),
       {},
       {"failed to relocate resource to node resource_id=b1 node_id=dst"}},
      {"failing with the delete flag drops it",
       base,
       "dst",
       Relocated("broken", {{"b2", failed}}),
       after([&](globalstate::Cluster& c) { c.Transition.Delete("b2", "broken", "dst"); }),
       {},
       {"failed to relocate resource to node resource_id=b2 node_id=dst"}},
      {"a missing entry among applied results",
       base,
       "dst",
       Relocated("src", {{"back", ok}, {"r2", ok}}),
       after([&](globalstate::Cluster& c) {
         // back is looked up from src to dst and not found; it is skipped, and r2 after it is
         // still applied.
         c.Transition.Delete("r2", "src", "dst");
         c.Nodes["dst"].Resources.Content["r2"] = R("/2");
       }),
       {"dst"},
       {"received relocation reply for missing resource resource_id=back",
        "relocated resource to node resource_id=r2 node_id=dst"}},
      {"unregistered",
       base,
       "src",
       Unregistered("dst", {{"r1", {"unregister_ok", "", Stored(R("/1"))}},
                            {"nope", {"unregister_ok", "", {}}}}),
       base,
       {},
       {"received unregistration reply for missing resource resource_id=nope",
        "unregistered resource from node resource_id=r1 node_id=src"}},
      {"failed to unregister",
       base,
       "src",
       Unregistered("dst", {{"r2", {"unregister_failed", "busy", Stored(R("/2"))}}}),
       after([&](globalstate::Cluster& c) {
         c.Transition.Delete("r2", "src", "dst");
         // Carries the message of the reply. The registration on src is not touched, so no node
         // becomes dirty.
         c.Broken["r2"] = Marked(R("/2"), "busy", now_);
       }),
       {},
       {"failed to unregister resource from node resource_id=r2 node_id=src"}},
  });
}

TEST_F(ProcessTest, SetAnnotations) {
  proto::Annotations current = {
      {"node-capabilities", "basic,pr"}, {"node-roles", "nfs"}, {"x", "1"}};
  // The capability "stale" is offered by no node, so it disappears as soon as the capabilities are
  // recomputed.
  globalstate::Cluster base =
      State({{"n1", globalstate::NewNodeBuilder().Annotations(current).Build()}}, {"stale"});
  auto with = [&](proto::Annotations a, proto::Capabilities caps) {
    globalstate::Cluster c = base;
    c.Nodes["n1"].Annotations = std::move(a);
    c.Capabilities = std::move(caps);
    return c;
  };
  // The guard "pr,basic" matches the stored "basic,pr", so the order of capabilities does not
  // matter; the patch then changes node-roles and keeps x. In the last case the guard wants x to
  // be 2 while it is 1: the annotations stay, yet "stale" still gives way to basic and pr.
  Run({
      {"no guard replaces everything", base, "n1", Annotate("n1", {{"node-capabilities", "basic"}}),
       with({{"node-capabilities", "basic"}}, {"basic"})},
      {"a guard in another order patches", base, "n1",
       Annotate("n1", {{"node-roles", "s3"}}, {{"node-capabilities", "pr,basic"}}),
       with({{"node-capabilities", "basic,pr"}, {"node-roles", "s3"}, {"x", "1"}},
            {"basic", "pr"})},
      {"a refused patch still recomputes",
       base,
       "n1",
       Annotate("n1", {{"node-roles", "s3"}}, {{"x", "2"}}),
       with(current, {"basic", "pr"}),
       {},
       {"annotations patch cannot be applied"}},
  });
}

// Besides the two errors this covers the types that Process leaves to the master loop, an
// unregistered node and a missing payload. The operation with a line break at its end also shows
// that the error text quotes and escapes what was sent.
TEST_F(ProcessTest, ErrorsComeBeforeAnyChangeAndOtherTypesChangeNothing) {
  globalstate::Cluster base = State({{"n1", N({{"nfs-a", R("/a")}})}});
  struct {
    proto::OutboxMessage msg;
    std::string err;
  } cases[] = {
      {{.Type = "node_explode"}, "unknown message type \"node_explode\""},
      {Modify("resource_operation_copy\n", "nfs-a", R("/b")),
       "unknown resource operation type \"resource_operation_copy\\n\""},
      {{.Type = "cleanup_broken", .Data = {.CleanupBroken = proto::CleanupBroken{}}}, ""},
      {{.Type = "resource_relocate",
        .Data = {.ResourceRelocate = proto::ResourceRelocate{"nfs-a", "n1"}}},
       ""},
      // What the request rules refuse changes nothing when it gets here all the same.
      {Resume("ghost", {}), ""},
      {{.Type = "node_leave"}, ""},
      {{.Type = "agent_init_request", .Data = {.AgentInitRequest = proto::AgentInitRequest{"c1"}}},
       ""},
  };
  for (const auto& c : cases) {
    Cluster cl(base);
    // Only the clock is given, so the metrics are the process-wide ones; no case here reaches the
    // gauge.
    base::Error err = Process(c.msg, "n1", cl, logging::Entry(), {&clock_});
    // A null error has no text to ask for, so success is compared as the empty string.
    EXPECT_EQ(err ? err.Text() : "", c.err);
    EXPECT_EQ(static_cast<const globalstate::Cluster&>(cl), base);
    // Checked apart from the state, since a node could be marked dirty without any difference in
    // content.
    EXPECT_TRUE(cl.Dirty().empty());
  }
}

}  // namespace
}  // namespace korvel::master
