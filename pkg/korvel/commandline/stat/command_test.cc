/*
 * Runs the stat step against an in-memory store behind a fault-injecting client and checks the
 * printed text and the returned StepResult. Most tests seed a Store, run Stat, which collects the
 * output in a string, and compare it with a golden file or with single values parsed back from
 * JSON or XML. Do is called directly where the context or the output stream is itself under test.
 * The codes pinned here are 1 for a failed write, 2 for a failed store read, 4 for conflicting
 * options and 5 for an unregistered node; a result that carries Err has code 0.
 */
#include "pkg/korvel/commandline/stat/command.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <sstream>

#include "pkg/korvel/commandline/stat/test_fixture.h"
#include "pkg/logging/capture.h"

namespace korvel::stat {
namespace {

using commandline::StepResult;
using keyvalue::fake::Faulty;
using testing::BrokenRes;
using testing::HeartbeatKey;
using testing::kBg;
using testing::Res;
using testing::Store;

const std::string kA = "00000000000000a1";
const std::string kB = "00000000000000b2";
const std::string kC = "00000000000000c3";

// The expected output kept in testdata/name; with KORVEL_UPDATE_GOLDEN set in the environment
// the file is first rewritten with `actual`.
std::string Golden(const std::string& name, const std::string& actual) {
  const std::string path = std::string(KORVEL_STAT_TESTDATA) + "/" + name;
  // In update mode the file is written from the same text it is then compared with, so the
  // comparison passes whatever the output is; the rewritten files have to be read by eye.
  if (std::getenv("KORVEL_UPDATE_GOLDEN") != nullptr) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is opened for reading below. Binary mode keeps line feeds as they are.
    std::ofstream(path, std::ios::binary) << actual;
  }
  std::ifstream f(path, std::ios::binary);
  // A missing file is recorded as a failure and the function goes on to return empty text;
  // ASSERT_TRUE does not compile in a function that returns a value.
  EXPECT_TRUE(f.good()) << name;
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

struct Outcome {
  StepResult result;
  std::string out;
};

Outcome Stat(keyvalue::Interface& kv, Options o) {
  std::ostringstream out;
  // The text is taken after Do has returned, whatever the result, so tests can also check that a
  // failed step printed nothing.
  Outcome r{Do(kBg, kv, o, out), ""};
  r.out = out.str();
  return r;
}

// Three nodes: the local one leading, a pending one with a heartbeat, one without a heartbeat
// key; NFS and ISCSI resources, one broken, one moving off the pending node, one moving out of
// the broken set; a name without a type; a soft lockout.
globalstate::Cluster GoldenCluster() {
  auto c = globalstate::NewCluster();
  // Any type other than none makes the text form print its Lockout line.
  c.Lockout = "soft";
  c.Nodes[kA] = globalstate::NewNodeBuilder()
                    .Address("10.0.0.1")
                    .Annotations({{"node-roles", "nfs,iscsi"},
                                  {"node-disable-roles", "no"},
                                  {"node-hostname", "alpha-1"}})
                    .Resources({{"nfs-share1", Res(10, "/exports/share1")},
                                {"iscsi-lun0", Res(0, "/dev/lun0")}})
                    .Build();
  c.Nodes[kB] = globalstate::NewNodeBuilder()
                    .Address("10.0.0.2")
                    .Status("pending")
                    .Annotations({{"node-roles", "nfs"}, {"node-disable-roles", "yes"}})
                    .Resources({{"nfs-share2", Res(5, "/exports/share2")}})
                    .Build();
  // Suspend tokens show in the JSON form under suspend_tokens; the XML form has no element for
  // them.
  c.Nodes[kB].SuspendTokens.push_back(
      {{"t1", "maintenance"}, base::Time::Date(2026, 11, 30, 8, 0, 0, 0)});
  c.Nodes[kC] = globalstate::NewNodeBuilder()
                    .Address("10.0.0.3")
                    .Resources({{"plain", Res(1, "/plain")}})
                    .Build();
  c.Broken["iscsi-lun7"] = BrokenRes(3, "no target", base::Time(), true);
  c.Transition.Add(kB, kC, {{"nfs-share2", Res(5, "/exports/share2")}});
  // The source is the word broken instead of a node id. Add takes the source first, while the JSON
  // form nests the destination outside: transition, then kA, then broken.
  c.Transition.Add("broken", kA,
                   {{"nfs-share3", BrokenRes(7, "relocation failed",
                                             base::Time::Date(2026, 12, 1, 10, 0, 0, 500000000))}});
  return c;
}

Store GoldenStore() {
  Store s(kA, "10.0.0.1", "alpha", kA);
  s.State(GoldenCluster());
  s.Heartbeat(HeartbeatKey(kA));
  s.Heartbeat(HeartbeatKey(kB));
  return s;
}

TEST(StatCommand, GoldenForms) {
  struct Case {
    std::string golden;
    Options o;
  };
  const Case cases[] = {
      {"golden.txt", {}},
      {"golden.json", {.JSON = true}},
      {"golden.xml", {.XML = true}},
  };
  Store s = GoldenStore();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.golden);
    Outcome r = Stat(*s.kv, c.o);
    // EXPECT keeps the loop going, so one run reports, or in update mode rewrites, all three
    // files.
    EXPECT_TRUE(r.result.Ok()) << r.result.Code << " " << r.result.Text;
    EXPECT_EQ(r.out, Golden(c.golden, r.out));
  }
}

TEST(StatCommand, JSONFormReadsBack) {
  Store s = GoldenStore();
  Outcome r = Stat(*s.kv, {.JSON = true});
  // The parser throws on text that is not JSON, so a failed step has to end the test here.
  ASSERT_TRUE(r.result.Ok());
  auto j = nlohmann::json::parse(r.out);
  // What the shell-completion functions read: node ids and addresses.
  EXPECT_EQ(j["status"]["nodes"].size(), 3u);
  // Indexing a non-const json value with an absent key inserts null instead of throwing, so a
  // missing member shows as a failed comparison.
  EXPECT_EQ(j["status"]["nodes"][kC]["address"], "10.0.0.3");
  // A name without a type stays in the JSON form.
  EXPECT_EQ(j["status"]["nodes"][kC]["resources"]["plain"]["priority"], 1);
  // The broken mark without a time carries the zero time.
  EXPECT_EQ(j["status"]["broken"]["iscsi-lun7"]["broken"]["timestamp"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(j["status"]["transition"][kA]["broken"]["nfs-share3"]["broken"]["msg"],
            "relocation failed");
}

TEST(StatCommand, XMLFormParses) {
  Store s = GoldenStore();
  Outcome r = Stat(*s.kv, {.XML = true});
  ASSERT_TRUE(r.result.Ok());
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(r.out.c_str())) << r.out;
  EXPECT_EQ(std::string(doc.select_node("/cluster/master/ip").node().text().get()), "10.0.0.1");
  // Resources of all types stand side by side under one res_list, so this counts across types.
  EXPECT_EQ(doc.select_nodes("/cluster/res_list/res").size(), 6u);
}

// Markup in names, addresses and annotations is escaped in the XML form, so the document stays
// well-formed, and left as it is in the text form.
TEST(StatCommand, MarkupIsEscapedInXML) {
  Store s(kA, "10.0.0.1", "a&b <c>", kA);
  auto c = globalstate::NewCluster();
  c.Nodes[kA] = globalstate::NewNodeBuilder()
                    .Address("10.0.0.1\"&")
                    .Annotations({{"node-roles", "<nfs>\x01\xff"}})
                    .Resources({{"nfs-x&<y>\"", Res(1, "/p")}})
                    .Build();
  s.State(c);
  s.Heartbeat(HeartbeatKey(kA));

  Outcome x = Stat(*s.kv, {.XML = true});
  ASSERT_TRUE(x.result.Ok());
  EXPECT_EQ(x.out, Golden("markup.xml", x.out));
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(x.out.c_str())) << x.out;
  // For a path that matches nothing pugixml gives empty text, so a missing element shows as a
  // failed comparison, not as a crash.
  auto text = [&](const char* path) {
    return std::string(doc.select_node(path).node().text().get());
  };
  EXPECT_EQ(text("/cluster/cluster_name"), "a&b <c>");
  EXPECT_EQ(text("/cluster/local/ip"), "10.0.0.1\"&");
  // What XML cannot carry (a control character, invalid UTF-8) reads as U+FFFD.
  EXPECT_EQ(text("/cluster/node_list/node/roles"), "<nfs>\xef\xbf\xbd\xef\xbf\xbd");
  // The name is cut at its first hyphen: nfs becomes the type NFS, and the six characters after it
  // are the id whose width is checked below.
  EXPECT_EQ(text("/cluster/res_list/res/descr/id"), "x&<y>\"");
  // The width is that of the id itself, not of its escaped form.
  EXPECT_EQ(
      std::string(doc.select_node("/cluster/res_list/res/descr/id/@width").attribute().value()),
      "6");

  Outcome t = Stat(*s.kv, {});
  ASSERT_TRUE(t.result.Ok());
  EXPECT_NE(t.out.find(" Cluster 'a&b <c>'\n"), std::string::npos) << t.out;
  // The blank after the id is the padding that AlignTabs adds to a cell.
  EXPECT_NE(t.out.find("x&<y>\" "), std::string::npos) << t.out;
}

TEST(StatCommand, NoLockoutLineWithoutLockout) {
  Store s(kA, "10.0.0.1", "alpha", kA);
  auto c = globalstate::NewCluster();  // lockout "none"
  c.Nodes[kA] = globalstate::NewNodeBuilder().Address("10.0.0.1").Build();
  s.State(c);
  Outcome r = Stat(*s.kv, {});
  ASSERT_TRUE(r.result.Ok());
  // The widths follow from AlignTabs. The first column is as wide as the mark cell (3 characters)
  // plus one, so the header starts with 4 blanks; the id column is 16 plus one. ROLES is 5 plus
  // one, so the row ends in 7 blanks: one closing the id cell and six for the empty roles cell.
  // RESOURCES follows the last tab and is not padded. No heartbeat is stored, hence Inactive.
  EXPECT_EQ(r.out,
            " Cluster 'alpha'\n"
            " Nodes: 1\n"
            " Resources: 0\n"
            "\n"
            "    NODE_IP  STATUS   NODE_ID          ROLES RESOURCES\n"
            " *M 10.0.0.1 Inactive 00000000000000a1       \n"
            "\n");
}

TEST(StatCommand, LeaderReadFailureShowsNoMaster) {
  Store s = GoldenStore();
  // The fault covers ClusterStatus alone. The state and heartbeat reads still work, so the step
  // succeeds and shows the cluster without a leader.
  s.kv->Inject(Faulty::Op::ClusterStatus, {.err = base::New("no quorum")});
  logging::CaptureForTest logs;
  for (Options o : {Options{}, Options{.JSON = true}, Options{.XML = true}}) {
    Outcome r = Stat(*s.kv, o);
    ASSERT_TRUE(r.result.Ok()) << r.result.Text;
    EXPECT_EQ(r.out.find(" M "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("*M"), std::string::npos) << r.out;
    if (o.JSON) {
      EXPECT_EQ(nlohmann::json::parse(r.out)["master_node"], "");
    }
    // No node has the empty leader id, so the address is empty, but the element is still written
    // and readers of the form find it.
    if (o.XML) {
      EXPECT_NE(r.out.find("<master><ip></ip></master>\n"), std::string::npos);
    }
  }
  auto recs = logs.Find("cannot obtain master node identifier: no quorum");
  // One record comes from each of the three runs. ASSERT also guards the access to recs[0] below.
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].level, logging::Level::Error);
}

TEST(StatCommand, MalformedHeartbeatKeyIsIgnored) {
  Store s(kA, "10.0.0.1", "alpha", kA);
  auto c = globalstate::NewCluster();
  c.Nodes[kA] = globalstate::NewNodeBuilder().Address("10.0.0.1").Build();
  s.State(c);
  // The key names kA and differs from what HeartbeatKey builds in the client part alone, so a
  // status other than Inactive would mean that it had been counted.
  s.Heartbeat("/ha/client/" + kA + "/bad-client/heartbeat");
  logging::CaptureForTest logs;
  Outcome r = Stat(*s.kv, {.JSON = true});
  ASSERT_TRUE(r.result.Ok());
  EXPECT_EQ(nlohmann::json::parse(r.out)["status"]["nodes"][kA]["status"], "Inactive");
  EXPECT_TRUE(logs.Has("key has invalid format, ignoring it"));
}

TEST(StatCommand, Failures) {
  const base::Error restart = keyvalue::NewRestartError(base::New("store gone"));
  const base::Error plain = base::New("read failed");
  const std::string stateKey(cluster::kStateKey);
  struct Case {
    std::string name;
    std::string local;
    std::optional<Faulty::Fault> getFault;
    int code;
    std::string text;
    bool passed;  // the error itself is handed to the runner
  };
  // The step reads the state twice, and the same restart error has two outcomes. On the first read
  // it is handed on in Err with code 0 and no text; on the second read, reached with skip = 1, and
  // on the heartbeat read it becomes an ordinary failure with code 2. The unregistered case uses a
  // local id that the stored state, which holds kA alone, does not contain.
  const Case cases[] = {
      {"local node not registered", "00000000000000ff", std::nullopt, 5,
       "This node is not registered in cluster \"alpha\"", false},
      {"first state read needs a new client", kA, Faulty::Fault{.err = restart, .key = stateKey}, 0,
       "", true},
      {"first state read fails", kA, Faulty::Fault{.err = plain, .key = stateKey}, 2, "read failed",
       false},
      {"second state read needs a new client: no restart", kA,
       Faulty::Fault{.err = restart, .key = stateKey, .skip = 1}, 2, "store gone", false},
      {"heartbeat read fails", kA, Faulty::Fault{.err = restart, .key = "/ha/client"}, 2,
       "store gone", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Store s(c.local, "10.0.0.1", "alpha", kA);
    auto st = globalstate::NewCluster();
    st.Nodes[kA] = globalstate::NewNodeBuilder().Address("10.0.0.1").Build();
    s.State(st);
    if (c.getFault) s.kv->Inject(Faulty::Op::Get, *c.getFault);
    Outcome r = Stat(*s.kv, {});
    EXPECT_EQ(r.result.Code, c.code);
    EXPECT_EQ(r.result.Text, c.text);
    // Code 0 and empty text look like success, so Err is what tells a handed-on error apart.
    if (c.passed) {
      EXPECT_EQ(r.result.Err, restart);
    } else {
      EXPECT_FALSE(r.result.Err);
    }
    // Nothing may be printed before a failure is known, in any of the cases.
    EXPECT_EQ(r.out, "");
  }
}

// State is not called on this store, so there is no state to load. That gives the same answer as a
// state without the local node, not the code 2 of a failed read.
TEST(StatCommand, NoStoredStateMeansNotRegistered) {
  Store s(kA, "10.0.0.1", "alpha", kA);
  Outcome r = Stat(*s.kv, {});
  EXPECT_EQ(r.result.Code, 5);
  EXPECT_EQ(r.result.Text, "This node is not registered in cluster \"alpha\"");
}

// An interrupt while the step waits for the store is not a store failure.
TEST(StatCommand, InterruptGivesTheCancellation) {
  Store s = GoldenStore();
  auto [ctx, cancel] = base::WithCancel(kBg);
  // The context is cancelled before Do starts, so the outcome does not depend on timing. Stat
  // cannot be used here because it passes kBg.
  cancel();
  std::ostringstream out;
  StepResult r = Do(ctx, *s.kv, {}, out);
  EXPECT_EQ(r.Err, base::Canceled);
  EXPECT_EQ(r.Code, 0);
  EXPECT_EQ(out.str(), "");
}

TEST(StatCommand, FailedWriteGivesOne) {
  Store s = GoldenStore();
  std::ostringstream out;
  // With badbit set beforehand every insertion fails, so Do has to notice the stream's state. Stat
  // would hide this behind a stream of its own.
  out.setstate(std::ios::badbit);
  StepResult r = Do(kBg, *s.kv, {}, out);
  EXPECT_EQ(r.Code, 1);
}

// Validate looks at the options alone and needs no store. No form at all is accepted, since that
// selects the text form.
TEST(StatCommand, BothOutputFormsAreRefused) {
  EXPECT_EQ(Validate({.JSON = true, .XML = true}).Code, 4);
  EXPECT_EQ(Validate({.JSON = true, .XML = true}).Text,
            "only a single output format may be selected");
  for (Options o : {Options{}, Options{.JSON = true}, Options{.XML = true}}) {
    EXPECT_TRUE(Validate(o).Ok());
  }
}

}  // namespace
}  // namespace korvel::stat
