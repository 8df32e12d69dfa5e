/*
 * Runs State through load, change, query and save against an in-memory store, comparing its copy,
 * its marks of changed resource lists and the stored record. Fixture holds the store, a
 * fault-injecting layer above it and the State. ScheduleFixture adds a real shell script, so the
 * scheduling tests can check both what the script read and the decision made from its answer. A
 * test seeds the record first, because the queries work on the loaded copy. The later tests cover
 * scripts that run without the lock, metrics, refused re-entrant calls and concurrent use.
 */
#include "pkg/korvel/monitor/master/state.h"

#include <gtest/gtest.h>
#include <prometheus/text_serializer.h>

#include <filesystem>
#include <thread>

#include "pkg/base/text.h"
#include "pkg/keyvalue/backend/fake/client.h"
#include "pkg/keyvalue/backend/fake/faulty.h"
#include "pkg/keyvalue/error.h"
#include "pkg/korvel/kvclient/cluster/state.h"
#include "pkg/korvel/kvclient/codec.h"
#include "pkg/korvel/monitor/test_util.h"
#include "pkg/logging/capture.h"

namespace korvel::master {
namespace {

using globalstate::NewNodeBuilder;
using globalstate::Node;
using globalstate::Resource;
using globalstate::ResourceMap;
using monitor::testing::ReadFile;
using monitor::testing::TempDir;
using monitor::testing::WriteFile;
using monitor::testing::WriteScript;
using Faulty = keyvalue::fake::Faulty;

const base::Context kBg = base::Background();

Node MakeNode(ResourceMap rs, std::string status = "ok", std::string address = "") {
  return NewNodeBuilder()
      .Resources(std::move(rs))
      .Status(std::move(status))
      .Address(address)
      .Build();
}

// A State over the in-memory store (with faults on demand), seeded through the store.
struct Fixture {
  // The order of the members matters: kv wraps store, and s takes kv, clock and the path of tmp.
  // Destruction goes in reverse, so s ends before what it uses.
  std::shared_ptr<keyvalue::fake::Client> store = std::make_shared<keyvalue::fake::Client>();
  std::shared_ptr<Faulty> kv = std::make_shared<Faulty>(store);
  base::FakeClock clock;
  TempDir tmp;
  State s{kv, clock, {.tempDir = tmp.path()}};

  // Writes past the fault layer but loads through it, so a Get fault injected earlier would hit
  // this Load. A failed ASSERT ends Seed, not the calling test.
  void Seed(const globalstate::Cluster& c) {
    ASSERT_FALSE(cluster::StoreState(kBg, *store, c));
    ASSERT_FALSE(s.Load(kBg));
  }
  globalstate::Cluster Copy() const {
    globalstate::Cluster out;
    s.Read([&](const globalstate::Cluster& c) { out = c; });
    return out;
  }
  // The marks belong to master's Cluster, which Modify hands out and Read does not. Looking at
  // them leaves them as they are.
  std::set<std::string, std::less<>> Dirty() {
    std::set<std::string, std::less<>> out;
    s.Modify([&](Cluster& c) { out = c.Dirty(); });
    return out;
  }
  // Reads the store directly, so a fault injected into kv cannot hide what was written.
  globalstate::Cluster Stored() const { return cluster::LoadState(kBg, *store).value(); }
};

globalstate::Cluster WithCaps(proto::Capabilities caps, std::map<std::string, Node> nodes) {
  globalstate::Cluster c = globalstate::NewCluster();
  c.Capabilities = std::move(caps);
  c.Nodes = std::move(nodes);
  return c;
}

const proto::Capabilities kBasic = {"basic"};
// With "ob:rlg" a save raises the versions of changed resource lists; without it they stay as they
// are.
const proto::Capabilities kRlg = {"basic", "ob:rlg"};

// Covers 18 combinations: three capability histories, 0, 1 or 3 changes, and the node staying or
// leaving. A change marks the list; the next save with "ob:rlg" present raises the version by one,
// however many changes there were, and clears the mark.
TEST(State, ResourceListVersions) {
  enum class caps { absent, present, addedLater };
  for (caps cp : {caps::absent, caps::present, caps::addedLater}) {
    for (int changes : {0, 1, 3}) {
      for (bool left : {false, true}) {
        SCOPED_TRACE(
            fmt::format("caps {} changes {} left {}", static_cast<int>(cp), changes, left));
        Fixture f;
        Node n1 = MakeNode({{"nfs-a", {.Path = "/a"}}});
        Node n2 = MakeNode({});
        // The start values differ so that a raise of the wrong list shows: with the capability
        // present n1 goes from 5 to 6 when changed, while n2 must stay at 2.
        n1.Resources.Version = cp == caps::present ? 5 : 0;
        n2.Resources.Version = cp == caps::present ? 2 : 0;
        f.Seed(WithCaps(cp == caps::present ? kRlg : kBasic, {{"n1", n1}, {"n2", n2}}));
        const uint64_t before = n1.Resources.Version;

        f.s.Modify([&](Cluster& c) {
          Resources rs = c.ModifyResources("n1");
          if (changes >= 1) rs.Update("nfs-b", {.Path = "/b"});
          if (changes == 3) {
            rs.Update("nfs-c", {.Path = "/c"});
            rs.Delete("nfs-a");
          }
          // The node leaves in the same callback that changed it. Its mark outlives it, and a
          // later counted save must clear the mark although the node is gone.
          if (left) c.Nodes.erase("n1");
        });
        const auto marked = changes > 0 ? std::set<std::string, std::less<>>{"n1"}
                                        : std::set<std::string, std::less<>>{};
        EXPECT_EQ(f.Dirty(), marked);
        // A save without the capability succeeds but neither raises nor forgets: the version stays
        // 0 and the mark waits, so the change is still counted once the capability arrives.
        if (cp == caps::addedLater) {
          ASSERT_FALSE(f.s.Save(kBg));
          EXPECT_EQ(f.Dirty(), marked) << "kept while the capability is missing";
          if (!left) {
            EXPECT_EQ(f.Copy().Nodes.at("n1").Resources.Version, 0u);
          }
          f.s.Modify([&](Cluster& c) { c.Capabilities = kRlg; });
        }
        ASSERT_FALSE(f.s.Save(kBg));
        const bool counted = cp != caps::absent;
        EXPECT_EQ(f.Dirty().empty(), counted || changes == 0);
        // For example, present with 3 changes gives 5 + 1 = 6, addedLater with 1 change gives 0 +
        // 1 = 1 in spite of two saves, and absent stays at 0.
        auto want = before + (counted && changes > 0 ? 1 : 0);
        if (!left) {
          EXPECT_EQ(f.Copy().Nodes.at("n1").Resources.Version, want);
          if (counted) {
            EXPECT_EQ(f.Stored().Nodes.at("n1").Resources.Version, want);
          }
        }
        EXPECT_EQ(f.Copy().Nodes.at("n2").Resources.Version, n2.Resources.Version);
        // A write without changes raises nothing.
        ASSERT_TRUE(f.s.Serialize().has_value());
        if (!left) {
          EXPECT_EQ(f.Copy().Nodes.at("n1").Resources.Version, want);
        }
      }
    }
  }
}

// The version is raised before the Put and is not taken back when the Put fails. The mark is gone
// too, so 2 is not used again for a different list: the next change leads to 3.
TEST(State, FailedWriteKeepsTheRaisedVersion) {
  Fixture f;
  Node n1 = MakeNode({});
  n1.Resources.Version = 1;
  f.Seed(WithCaps(kRlg, {{"n1", n1}}));
  // n1 holds no resources, yet Clear counts as a change and marks the list.
  f.s.Modify([](Cluster& c) { c.ModifyResources("n1").Clear(); });
  const base::Error gone = keyvalue::NewRestartError(base::New("store gone"));
  f.kv->Inject(Faulty::Op::Put, {.err = gone});
  EXPECT_TRUE(base::Is(f.s.Save(kBg), gone));
  EXPECT_EQ(f.Copy().Nodes.at("n1").Resources.Version, 2u);
  EXPECT_TRUE(f.Dirty().empty());
}

// A different record is stored behind State's back after the load. Save does not compare it with
// what was loaded: it succeeds, and the store then holds State's copy.
TEST(State, SaveOverwritesAChangedRecordAndSerializeIsUnguarded) {
  Fixture f;
  f.Seed(WithCaps(kBasic, {{"n1", MakeNode({{"nfs-a", {.Path = "/a"}}})}}));
  ASSERT_FALSE(cluster::StoreState(kBg, *f.store, WithCaps(kBasic, {{"other", MakeNode({})}})));
  ASSERT_FALSE(f.s.Save(kBg));
  EXPECT_EQ(f.Stored(), f.Copy());

  auto item = f.s.Serialize();
  ASSERT_TRUE(item.has_value()) << item.error().Text();
  EXPECT_EQ(item->Key, "/ha/korvel/master/state");
  // The generation is 0 in the item and in the copy, although the record has been written three
  // times by now.
  EXPECT_EQ(item->Generation, 0u);
  EXPECT_EQ(f.Copy().Generation, 0u);
  // Nothing has changed since the Save, so Serialize must produce the very bytes that Save stored.
  EXPECT_EQ(item->Value, f.store->Get(kBg, cluster::kStateKey)->Kvs.at(0).Value);
}

// Load can fail in the read itself or in decoding what was read. Either way it must return an
// error and leave the earlier copy whole.
TEST(State, FailedLoadLeavesTheCopy) {
  const base::Error gone = keyvalue::NewRestartError(base::New("store gone"));
  for (bool readFails : {true, false}) {
    Fixture f;
    f.Seed(WithCaps(kBasic, {{"n1", MakeNode({{"nfs-a", {.Path = "/a"}}})}}));
    const globalstate::Cluster before = f.Copy();
    if (readFails) {
      f.kv->Inject(Faulty::Op::Get, {.err = gone});
    } else {
      // Put through the store and not through kv: the read then succeeds and the failure comes
      // from decoding.
      ASSERT_FALSE(f.store->Put(kBg, cluster::kStateKey, "not a zlib stream"));
    }
    EXPECT_TRUE(f.s.Load(kBg));
    EXPECT_EQ(f.Copy(), before);
  }
}

// Whole clusters are compared, so a change outside the source shows as well: y's entry for t2 has
// to survive the evacuation of c.
TEST(State, ApplyScheduleDecision) {
  // c crashed; t1 already waits for "old" from c; x sends "in" to c; y sends "other" to t2.
  globalstate::Cluster base = WithCaps(kBasic, {});
  base.Nodes["c"] = MakeNode({{"r1", {.Path = "/1"}}, {"r2", {.Path = "/2"}}}, "pending");
  // Both the pending status and this id must be gone afterwards, since the expected node is a
  // plain MakeNode({}).
  base.Nodes["c"].PendingClientId = "client-7";
  base.Nodes["t1"] = MakeNode({});
  base.Nodes["t2"] = MakeNode({});
  base.Transition.Add("c", "t1", {{"old", {.Path = "/old"}}});
  base.Transition.Add("x", "c", {{"in", {.Path = "/in"}}});
  base.Transition.Add("y", "t2", {{"other", {.Path = "/other"}}});

  Resource broken{.Path = "/3"};
  // The mark is filled in so that the comparison shows whether it reaches the Broken list
  // unchanged.
  broken.Broken = globalstate::Broken{{"why", base::Time::Unix(100)}, true};
  scheduler::Decision placed;
  placed.AddRelocationItem("t1", "r1", {.Path = "/1"});
  placed.AddRelocationItem("t2", "r2", {.Path = "/2"});
  placed.AddBrokenItem("r3", broken);

  globalstate::Cluster evacuated = base;
  evacuated.Nodes["c"] = MakeNode({});
  // Transition is keyed by target first, so this drops what was on its way to c, here "in" from x.
  // An evacuation schedules such resources along with the node's own.
  evacuated.Transition.erase(evacuated.Transition.find("c"));
  // Copied before the placements go in, so it keeps t1's "old" entry from c: an empty decision
  // does not touch what other nodes already expect from the source.
  globalstate::Cluster emptied = evacuated;
  evacuated.Transition.Add("c", "t1", {{"r1", {.Path = "/1"}}});
  evacuated.Transition.Add("c", "t2", {{"r2", {.Path = "/2"}}});
  evacuated.Broken["r3"] = broken;

  struct Case {
    std::string what, source;
    scheduler::Decision d;
    globalstate::Cluster want;
    std::set<std::string, std::less<>> dirty;
  } cases[] = {
      {"empty decision: the node's resources are gone", "c", {}, emptied, {"c"}},
      {"placements replace the earlier entry for the pair", "c", placed, evacuated, {"c"}},
      {"unregistered source: no change", "gone", placed, base, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    f.Seed(base);
    f.s.ApplyScheduleDecision(c.source, c.d);
    EXPECT_EQ(f.Copy(), c.want);
    EXPECT_EQ(f.Dirty(), c.dirty);
  }
}

// NodeContainsResources counts a node's own list and what is on its way to it; TransitionComplete
// asks whether the node is still the source of a move. So target, with no resources of its own,
// contains some because of r2 and r3, and source is not complete while r2 is moving.
TEST(State, ResourceAndTransitionQueries) {
  globalstate::Cluster c = WithCaps(kBasic, {});
  c.Nodes["own"] = MakeNode({{"r1", {}}});
  c.Nodes["target"] = MakeNode({});
  c.Nodes["source"] = MakeNode({});
  c.Nodes["drained"] = MakeNode({});  // source and target of emptied entries only
  c.Nodes["none"] = MakeNode({});
  c.Transition.Add("source", "target", {{"r2", {}}});
  c.Transition.Add("broken", "target", {{"r3", {}}});
  // Entries without resources count for neither query, which makes drained and none look idle.
  c.Transition.Add("drained", "none", {});
  c.Transition.Add("none", "drained", {});
  Fixture f;
  f.Seed(c);
  struct Row {
    std::string node;
    bool contains, complete;
  } rows[] = {{"own", true, true},      {"target", true, true}, {"source", false, false},
              {"drained", false, true}, {"none", false, true},  {"unregistered", false, true}};
  for (const auto& r : rows) {
    EXPECT_EQ(f.s.NodeContainsResources(r.node), r.contains) << r.node;
    EXPECT_EQ(f.s.TransitionComplete(r.node), r.complete) << r.node;
  }
  EXPECT_TRUE(f.s.NodeContainsResource("own", "r1"));
  // The query for a single resource looks at the node's own list; r2 is still on its way to
  // target.
  EXPECT_FALSE(f.s.NodeContainsResource("target", "r2"));
  EXPECT_FALSE(f.s.NodeContainsResource("unregistered", "r1"));
}

// A resource handle for an unregistered node accepts changes and drops them, while ReadNode and
// ModifyNode return false without calling back. No node is created and no mark is left.
TEST(State, UnregisteredIdsChangeNothing) {
  Fixture f;
  f.Seed(WithCaps(kRlg, {{"n1", MakeNode({{"r1", {}}})}}));
  const globalstate::Cluster before = f.Copy();
  f.s.Modify([](Cluster& c) {
    Resources rs = c.ModifyResources("gone");
    rs.Update("r9", {});
    // r1 exists on n1, so a deletion that reached the wrong node would show in the comparison.
    rs.Delete("r1");
    rs.Clear();
  });
  EXPECT_FALSE(f.s.ReadNode("gone", [](const Node&) { ADD_FAILURE(); }));
  EXPECT_FALSE(f.s.ModifyNode("gone", [](Node&) { ADD_FAILURE(); }));
  EXPECT_EQ(f.Copy(), before);
  EXPECT_TRUE(f.Dirty().empty());
}

// A State with a real "schedule" script that copies both lists and prints `answer`.
struct ScheduleFixture : Fixture {
  // scripts has to be declared before runner, which is built from its path.
  TempDir scripts, out;
  scripting::DirScriptsForTest runner{scripts.path()};

  ScheduleFixture() {
    // The answer is read when the script runs, so a test can set it after construction.
    WriteScript(scripts.path(), "schedule",
                "cp \"$NODE_LIST_FILE\" " + (out / "nodes") + "\n" + "cp \"$RESOURCE_LIST_FILE\" " +
                    (out / "resources") + "\n" + "cat " + (out / "answer") + "\n");
    // The file must exist, because cat is the script's last command and its failure would be the
    // script's.
    WriteFile(out / "answer", "");
  }
  void Answer(const std::string& text) { WriteFile(out / "answer", text); }
  // The node ids of the node list the script read; "not run" when it did not run.
  std::string NodeList() {
    if (!std::filesystem::exists(out / "nodes")) return "not run";
    std::string ids;
    for (const auto& line : base::Split(ReadFile(out / "nodes"), "\n")) {
      // The second field of a line is the node id, and a comma follows each id: "a,self," means
      // two nodes, "" a run with an empty list.
      if (!line.empty()) ids += base::Split(line, " ").at(1) + ",";
    }
    // Removed so that another call reports a later run and not this one again.
    std::filesystem::remove(out / "nodes");
    return ids;
  }
  // Tests with this fixture also check that the list files are gone from State's temporary
  // directory, whether or not the script ran. tmp still exists here, as base members are destroyed
  // later.
  ~ScheduleFixture() { EXPECT_TRUE(std::filesystem::is_empty(tmp.path())); }
};

// self and a are fit to receive resources; p is pending and s is suspended.
globalstate::Cluster CandidateCluster() {
  globalstate::Cluster c = WithCaps(kBasic, {});
  c.Nodes["self"] = MakeNode({{"r1", {.Path = "/1"}}}, "ok", "10.0.0.9");
  c.Nodes["a"] = MakeNode({}, "ok", "10.0.0.1");
  c.Nodes["p"] = MakeNode({}, "pending", "10.0.0.2");
  c.Nodes["s"] = MakeNode({}, "suspended", "10.0.0.3");
  c.Broken["b1"] = {.Path = "/b1"};
  return c;
}

TEST(State, Candidates) {
  // ghost is not registered, and self stands before a. The expected "a,self," therefore shows the
  // filtering and also that the caller's order is not kept.
  const std::vector<std::string> all = {"ghost", "p", "s", "self", "a"};
  struct Case {
    std::string what;
    std::function<State::ScheduleResult(State&, scripting::Interface&)> call;
    std::string nodes;
  } cases[] = {
      {"evacuation keeps an ok node itself",
       [&](State& s, scripting::Interface& r) {
         return s.ScheduleResourcesFromNode(kBg, r, "self", all);
       },
       "a,self,"},
      {"single resource skips its node",
       [&](State& s, scripting::Interface& r) {
         return s.ScheduleSingleResource(kBg, r, "self", "r1", all);
       },
       "a,"},
      {"broken resources",
       [&](State& s, scripting::Interface& r) {
         return s.ScheduleBrokenResources(kBg, "", r, all);
       },
       "a,self,"},
      {"no candidate still runs the script",
       [&](State& s, scripting::Interface& r) {
         // Both names are dropped, ghost as unregistered and p as pending. The script still runs,
         // with an empty node list.
         return s.ScheduleBrokenResources(kBg, "b1", r, {"ghost", "p"});
       },
       ""},
      {"unknown broken name: nothing runs",
       [&](State& s, scripting::Interface& r) {
         return s.ScheduleBrokenResources(kBg, "b2", r, all);
       },
       "not run"},
      {"unknown resource: nothing runs",
       [&](State& s, scripting::Interface& r) {
         return s.ScheduleSingleResource(kBg, r, "self", "r9", all);
       },
       "not run"},
      {"unregistered node: nothing runs",
       [&](State& s, scripting::Interface& r) {
         return s.ScheduleResourcesFromNode(kBg, r, "ghost", all);
       },
       "not run"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScheduleFixture f;
    f.Seed(CandidateCluster());
    const globalstate::Cluster before = f.Copy();
    auto d = c.call(f.s, f.runner);
    ASSERT_TRUE(d.has_value()) << d.error().Text();
    // An unknown node or resource is not an error: the call succeeds and holds no decision.
    EXPECT_EQ(d->has_value(), c.nodes != "not run");
    EXPECT_EQ(f.NodeList(), c.nodes);
    // Scheduling proposes a decision and leaves the copy alone; applying it is a separate step for
    // the caller.
    EXPECT_EQ(f.Copy(), before);
  }
}

// r1 is in self's own list with path /1 and also on its way to self with /moved and priority 4.
// The copy in transition wins, and r2, known from the transition alone, is evacuated too.
TEST(State, EvacuationTakesTransitionCopies) {
  ScheduleFixture f;
  globalstate::Cluster c = CandidateCluster();
  c.Transition.Add("x", "self",
                   {{"r1", {.Priority = 4, .Path = "/moved"}}, {"r2", {.Path = "/2"}}});
  f.Seed(c);
  // The last two fields of an answer line are the target node and the resource.
  f.Answer("x a r1\nx a r2\n");
  auto d = f.s.ScheduleResourcesFromNode(kBg, f.runner, "self", {"a"});
  ASSERT_TRUE(d.has_value()) << d.error().Text();
  // The script's resource list has three lines for each resource: name, priority and path.
  EXPECT_EQ(ReadFile(f.out / "resources"), "r1\n4\n/moved\nr2\n0\n/2\n");
  scheduler::Decision want;
  want.AddRelocationItem("a", "r1", {.Priority = 4, .Path = "/moved"});
  want.AddRelocationItem("a", "r2", {.Path = "/2"});
  EXPECT_EQ(**d, want);
}

// Placements that cannot be carried out: broken in an evacuation or among broken
// resources, left where it runs for a single resource.
TEST(State, PlacementsThatCannotBeCarriedOut) {
  globalstate::Cluster c = CandidateCluster();
  // The list puts each field on its own line, so "lf\nname" and "/5\r" cannot be written to it.
  // They are kept out of the script's input and dealt with separately.
  c.Nodes["self"].Resources.Content = {{"r1", {.Path = "/1"}},
                                       {"r2", {.Path = "/2"}},
                                       {"r3", {.Path = "/3"}},
                                       {"lf\nname", {.Path = "/4"}},
                                       {"r5", {.Path = "/5\r"}}};
  c.Broken = {{"b1", {.Path = "/b1"}}, {"b2\r", {.Path = "/b2"}}, {"b3", {.Path = "/b3"}}};
  const std::string ghost = "scheduler placed resource on unregistered node \"ghost\"";
  const std::string self = "scheduler placed resource on node \"self\" which it leaves";
  const std::string lineBreak = "resource name or path holds a line break";

  // Uses the fixture's fake clock, so the time in the expected mark equals the one State sets.
  auto mark = [](Resource r, const std::string& msg, base::Clock& clock) {
    r.SetBroken(msg, clock);
    return r;
  };
  struct Case {
    std::string what, answer;
    std::function<State::ScheduleResult(State&, scripting::Interface&)> call;
    std::map<std::string, std::string> relocated;  // name -> target
    std::map<std::string, std::string> broken;     // name -> mark
    std::string resourceList;                      // "" when the script must not run
  } cases[] = {
      {"evacuation",
       "x ghost r1\nx self r2\nx a r3\n",
       [](State& s, scripting::Interface& r) {
         // The script sends r1 to ghost and r2 back to self, which are both refused, and two
         // resources with a line break stay out of its input. Four end up broken and r3 alone
         // moves.
         return s.ScheduleResourcesFromNode(kBg, r, "self", {"a", "self"});
       },
       {{"r3", "a"}},
       {{"r1", ghost}, {"r2", self}, {"lf\nname", lineBreak}, {"r5", lineBreak}},
       "r1\n0\n/1\nr2\n0\n/2\nr3\n0\n/3\n"},
      {"single resource on an unregistered node",
       "x ghost r1\n",
       [](State& s, scripting::Interface& r) {
         // A bad placement does not break a resource that is still running: the decision is empty
         // and r1 stays on self.
         return s.ScheduleSingleResource(kBg, r, "self", "r1", {"a"});
       },
       {},
       {},
       "r1\n0\n/1\n"},
      {"single resource on its own node",
       "x self r2\n",
       [](State& s, scripting::Interface& r) {
         return s.ScheduleSingleResource(kBg, r, "self", "r2", {"a"});
       },
       {},
       {},
       "r2\n0\n/2\n"},
      {"single resource with a line break",
       "",
       [](State& s, scripting::Interface& r) {
         // The script does not run, yet there is a decision, an empty one. An unknown resource, as
         // in Candidates, gives none.
         return s.ScheduleSingleResource(kBg, r, "self", "r5", {"a"});
       },
       {},
       {},
       ""},
      {"broken resources",
       "x ghost b1\nx a b3\n",
       [](State& s, scripting::Interface& r) {
         return s.ScheduleBrokenResources(kBg, "", r, {"a"});
       },
       {{"b3", "a"}},
       {{"b1", ghost}, {"b2\r", lineBreak}},
       "b1\n0\n/b1\nb3\n0\n/b3\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    ScheduleFixture f;
    f.Seed(c);
    f.Answer(tc.answer);
    logging::CaptureForTest cap;
    auto d = tc.call(f.s, f.runner);
    ASSERT_TRUE(d.has_value()) << d.error().Text();
    ASSERT_TRUE(d->has_value());
    scheduler::Decision want;
    // The two lists share no name in this cluster, so it does not matter which one is searched
    // first.
    auto original = [&](const std::string& name) {
      auto own = c.Nodes["self"].Resources.Content;
      return own.contains(name) ? own.at(name) : c.Broken.at(name);
    };
    for (const auto& [name, target] : tc.relocated) {
      want.AddRelocationItem(target, name, original(name));
    }
    for (const auto& [name, msg] : tc.broken) {
      want.AddBrokenItem(name, mark(original(name), msg, f.clock));
    }
    EXPECT_EQ(**d, want);
    if (tc.resourceList.empty()) {
      EXPECT_FALSE(std::filesystem::exists(f.out / "resources"));
    } else {
      EXPECT_EQ(ReadFile(f.out / "resources"), tc.resourceList);
    }
    const auto warned = cap.Find("resource cannot be placed, moving it to broken").size() +
                        cap.Find("resource cannot be relocated, it stays on its node").size();
    // One warning goes with each resource moved to broken, 4 in the evacuation case and 2 for
    // broken resources. A single resource gives one warning that it stays.
    EXPECT_EQ(warned, tc.broken.size() + (tc.what.starts_with("single") ? 1 : 0));
  }
}

TEST(State, ScheduleErrorsAreReturnedAndNoLockIsHeldWhileTheScriptRuns) {
  Fixture f;
  f.Seed(CandidateCluster());
  scripting::FakeScripts runner;
  // Holds the script run until the release below. If State kept its lock during the run, the
  // Modify would wait for a script that itself waits for the release.
  runner.HoldCalls();
  runner.QueueResult(base::New("schedule failed"));
  std::optional<State::ScheduleResult> got;
  std::jthread call([&] { got = f.s.ScheduleSingleResource(kBg, runner, "self", "r1", {"a"}); });
  auto [deadline, cancel] = base::WithTimeout(kBg, std::chrono::seconds(60));
  // Receiving the call proves that the run has begun before the locks are tried.
  ASSERT_TRUE(runner.calls.Recv(deadline).has_value());
  // Both lock modes are free while the script runs.
  f.s.Modify([](Cluster& c) { c.ModifyResources("a").Update("r7", {}); });
  EXPECT_TRUE(f.s.NodeContainsResource("a", "r7"));
  ASSERT_TRUE(runner.release.Send(deadline, base::Unit{}));
  // The other thread writes got, so it must be joined before got is read.
  call.join();
  ASSERT_FALSE(got->has_value());
  EXPECT_EQ(got->error().Text(), "schedule failed");
}

TEST(State, UpdateResourceMetrics) {
  auto reg = std::make_shared<prometheus::Registry>(prometheus::Registry::InsertBehavior::Throw);
  instrumentation::Metrics metrics(reg);
  auto samples = [&] {
    std::vector<std::string> out;
    for (auto& l : base::Split(prometheus::TextSerializer().Serialize(reg->Collect()), "\n")) {
      if (base::HasPrefix(l, "korvel_registered_resources{")) out.push_back(l);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  Fixture f;
  // A second State is needed because the fixture's own has no metrics. Seed would load the
  // fixture's State, so this one is seeded and loaded by hand.
  State s(f.kv, f.clock, {.metrics = &metrics});
  globalstate::Cluster c = WithCaps(kBasic, {});
  // The type comes from the start of the name without regard to case, so nfs-1 and NFS-2 give 2.
  // plain has no type, and neither iscsi-1 in Broken nor s3-1 in transition is counted.
  c.Nodes["n1"] = MakeNode({{"nfs-1", {}}, {"smb-1", {}}, {"plain", {}}});
  c.Nodes["n2"] = MakeNode({{"NFS-2", {}}});
  c.Broken["iscsi-1"] = {};
  c.Transition.Add("broken", "n2", {{"s3-1", {}}});
  ASSERT_FALSE(cluster::StoreState(kBg, *f.store, c));
  ASSERT_FALSE(s.Load(kBg));
  s.UpdateResourceMetrics();
  EXPECT_EQ(samples(), (std::vector<std::string>{"korvel_registered_resources{type=\"nfs\"} 2",
                                                 "korvel_registered_resources{type=\"smb\"} 1"}));
  // This was the last smb resource. Its series must disappear, not stay at 1 or drop to 0.
  s.Modify([](Cluster& c) { c.ModifyResources("n1").Delete("smb-1"); });
  s.UpdateResourceMetrics();
  EXPECT_EQ(samples(), (std::vector<std::string>{"korvel_registered_resources{type=\"nfs\"} 2"}));
}

// Callbacks run while State holds its lock, so a call back into State could wait for itself. The
// check ends the process with a message instead, even for a read within a read.
TEST(StateDeathTest, CallbacksMustNotCallTheState) {
#ifdef NDEBUG
  GTEST_SKIP() << "the check is in builds without NDEBUG";
#endif
  // In this style the child process runs the test binary afresh instead of going on from the fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Fixture f;
  f.Seed(CandidateCluster());
  EXPECT_DEATH(f.s.Read([&](const globalstate::Cluster&) { (void)f.s.TransitionComplete("a"); }),
               "master state: re-entrant call");
  EXPECT_DEATH(f.s.Modify([&](Cluster&) { f.s.Read([](const globalstate::Cluster&) {}); }),
               "master state: re-entrant call");
  EXPECT_DEATH(f.s.ForEachNode([&](const std::string&, Node&) { (void)f.s.Serialize(); }),
               "master state: re-entrant call");
}

// Answers every script run at once with no output.
struct silentScripts : scripting::Interface {
  base::Error RunAll(const base::Context&, std::string_view,
                     const std::vector<scripting::Op>&) override {
    return nullptr;
  }
};

// One thread changes and saves, one reads and serializes, and one schedules from n1, all on the
// same State.
TEST(State, ReadersBesideWriters) {
  Fixture f;
  f.Seed(WithCaps(kRlg, {{"n1", MakeNode({{"r0", {}}})}, {"n2", MakeNode({})}}));
  silentScripts scripts;
  constexpr int kRounds = 200;
  std::vector<std::jthread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      f.s.Modify([&](Cluster& c) { c.ModifyResources("n1").Update(fmt::format("r{}", i), {}); });
      if (i % 10 == 0) {
        EXPECT_FALSE(f.s.Save(kBg));
      }
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      f.s.Read([](const globalstate::Cluster& c) {
        // r0 is seeded and nothing is deleted, so the list has an entry at every moment.
        EXPECT_FALSE(c.Nodes.at("n1").Resources.Content.empty());
      });
      (void)f.s.NodeContainsResources("n1");
      ASSERT_TRUE(f.s.Serialize().has_value());
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds / 10; ++i) {
      auto d = f.s.ScheduleResourcesFromNode(kBg, scripts, "n1", {"n2"});
      ASSERT_TRUE(d.has_value()) << d.error().Text();
      uint64_t version = 0;
      EXPECT_TRUE(f.s.ReadNode("n1", [&](const Node& n) { version = n.Resources.Version; }));
      // The version starts at 0 and rises at most once for each change, so 200 updates bound it at
      // 200, whether Save or Serialize does the raising.
      EXPECT_LE(version, static_cast<uint64_t>(kRounds));
    }
  });
  // Destroying the jthreads joins them, so the check below sees every update. The names run from
  // r0 to r199; round 0 overwrites the seeded r0, which leaves 200 and not 201.
  threads.clear();
  EXPECT_EQ(f.Copy().Nodes.at("n1").Resources.Content.size(), static_cast<size_t>(kRounds));
}

}  // namespace
}  // namespace korvel::master
