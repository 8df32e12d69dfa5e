// The membership, resource and role commands through the test host on the in-memory store,
// with the stand-in master answering the outbox.
#include <gtest/gtest.h>

#include "cmd/korvel/host_test_util.h"

namespace {

using namespace korvel::tool::testing;
using json = nlohmann::json;

// The tests tell the two capability lists apart by their size, seven names here against one in
// kBasic, so neither list may shrink or grow to the size of the other.
const std::vector<std::string> kAll = {"basic",  "gc:rsp", "ob:nsag", "pr",
                                       "ob:nst", "ob:rlg", "ob:air"};
const std::vector<std::string> kBasic = {"basic"};

// n1, the local node: two resources (nfs-b broken-marked), roles "NFS", suspended with the
// tokens t2 then t1. n2 (10.0.0.2): suspended without tokens, roles disabled. n3: roles
// "ISCSI,NFS". nfs-z broken.
json State(const std::vector<std::string>& caps) {
  // Several payloads depend on details here. Token t2 stands before t1 to show that resume --all
  // keeps the stored order. Annotation x shows whether a request carries one changed annotation or
  // the whole map. Node n3 has no address, so it can only be named by its id.
  return {
      {"capabilities", caps},
      {"nodes",
       {{"n1",
         {{"resources",
           {{"nfs-a", {{"priority", 5}, {"path", "/a"}}},
            {"nfs-b",
             {{"path", "/b"},
              {"broken",
               {{"msg", "m"},
                {"timestamp", "2026-01-02T03:04:05Z"},
                {"delete_on_relocation_failure", true}}}}}}},
          {"annotations", {{"node-roles", "NFS"}, {"x", "1"}}},
          {"address", "10.0.0.1"},
          {"status", "suspended"},
          {"suspend_tokens", {{{"id", "t2"}}, {{"id", "t1"}}}}}},
        {"n2",
         {{"annotations", {{"node-disable-roles", "yes"}}},
          {"address", "10.0.0.2"},
          {"status", "suspended"}}},
        {"n3", {{"annotations", {{"node-roles", "ISCSI,NFS"}}}, {"status", "ok"}}}}},
      {"broken", {{"nfs-z", {{"path", "/z"}}}}},
  };
}

json Fixture(const json& state, const std::string& local = "n1", int clients = 1) {
  json keys = {{{"key", "/ha/korvel/master/state"}, {"value", state.dump()}, {"encode", true}}};
  for (int i = 0; i < clients; ++i) {
    keys.push_back({{"key", "/ha/client/" + local + "/" + std::to_string(i)}, {"value", "c"}});
  }
  return {{"node_id", local}, {"node_address", "10.0.0.1"}, {"keys", keys}};
}

// A test seeds the store, calls Run and then looks at the two places a command may change: the
// outbox in the store and the local configuration file. Each Run starts from the seeded store
// again, but the configuration file carries over from one run to the next until WriteConfig
// replaces it.
class RequestsTest : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    WriteConfig(R"({"backend": {"belvarin_kv": {}}})");
  }
  Result Run(std::vector<std::string> args, const char* master = nullptr,
             std::map<std::string, const char*> env = {}) {
    // The flags go right behind the command name, so {"leave", "-N", "n2"} runs as leave -c c1 -N
    // n2. The list must hold at least the command, or begin() + 1 is out of range.
    args.insert(args.begin() + 1, {"-c", "c1"});
    // Without a master the variable is not set at all, and RunBinary drops any inherited one, so
    // nobody answers the request.
    if (master) env["KORVEL_TEST_MASTER"] = master;
    return Tool(args, env);
  }
  // The requests left in the outboxes, decoded.
  std::vector<json> Outbox() {
    std::vector<json> out;
    const json after = StoreAfter();
    for (const auto& k : after["keys"]) {
      // Position 0 means the key starts with the outbox path. The value is JSON text inside the
      // store's JSON and needs a second parse.
      if (k["key"].get<std::string>().find("/ha/korvel/members/outbox/") == 0) {
        out.push_back(json::parse(k["value"].get<std::string>()));
      }
    }
    return out;
  }
  // The cluster name of the local configuration file; "<none>" without a name member.
  std::string ConfigCluster() {
    json c = json::parse(ReadFile(Config()));
    auto b = c["backend"]["belvarin_kv"];
    // An empty name and a missing one are different results: after the local node has left, the
    // member is still there but holds "".
    return b.contains("cluster_name") ? b["cluster_name"].get<std::string>() : "<none>";
  }
  fs::path Scripts() {
    fs::path d = dir_ / "scripts";
    // Does nothing when the directory exists and creates it again after a test has removed it, so
    // Script can be called at any time after SetUp.
    fs::create_directories(d);
    return d;
  }
  void Script(const std::string& name, const std::string& body) {
    fs::path p = Scripts() / name;
    // The temporary stream is closed at the end of this statement, so the script is complete
    // before it can be run. A second call with the same name replaces the script.
    std::ofstream(p) << "#!/bin/sh\n" << body;
    fs::permissions(p, fs::perms::owner_all);
  }
};

// Every request command: what it writes (read back with --master-timeout -1, no master),
// then the same command answered by the applying stand-in master.
TEST_F(RequestsTest, Payloads) {
  // The rows for suspend show how lists are joined: --token a,b and --token c give a, b and c,
  // paired by position with the descriptions x, y and z. For cleanup-broken only the first name is
  // sent, and without a name the payload is an empty object.
  struct Case {
    std::vector<std::string> args;
    // The capabilities decide the form of the payload. With all of them, a role change sends just
    // the changed annotation and a guard with its old value, "" when it was not set; with basic
    // alone it sends the node's whole resulting annotation map and no guard. Likewise suspend and
    // resume carry a tokens member only with the full list: without a token given, suspend sends
    // one empty object and resume one empty string.
    std::vector<std::string> caps;
    // Also the name of the member under data that holds the payload.
    std::string type;
    // A set starts from the stored resource: changing the path of nfs-b keeps its broken mark, and
    // --prio 0 on nfs-a drops the priority member while the path stays.
    json data;  // the payload; for node_join without its annotations
  } cases[] = {
      {{"add", "nfs-c", "--path", "/c", "--prio", "7"},
       kAll,
       "resource_modify",
       {{"name", "nfs-c"},
        {"resource", {{"priority", 7}, {"path", "/c"}}},
        {"operation", "resource_operation_add"}}},
      {{"add", "nfs-c"},
       kAll,
       "resource_modify",
       {{"name", "nfs-c"}, {"resource", json::object()}, {"operation", "resource_operation_add"}}},
      {{"set", "nfs-a", "--prio", "0"},
       kAll,
       "resource_modify",
       {{"name", "nfs-a"}, {"resource", {{"path", "/a"}}}, {"operation", "resource_operation_set"}}},
      {{"set", "nfs-b", "-P", "/b2"},
       kAll,
       "resource_modify",
       {{"name", "nfs-b"},
        {"resource",
         {{"path", "/b2"},
          {"broken",
           {{"msg", "m"},
            {"timestamp", "2026-01-02T03:04:05Z"},
            {"delete_on_relocation_failure", true}}}}},
        {"operation", "resource_operation_set"}}},
      {{"del", "nfs-a"},
       kAll,
       "resource_modify",
       {{"name", "nfs-a"}, {"operation", "resource_operation_delete"}}},
      {{"rename", "nfs-a", "nfs-q"},
       kAll,
       "resource_modify",
       {{"name", "nfs-a"}, {"operation", "resource_operation_rename"}, {"target", "nfs-q"}}},
      {{"move-to", "nfs-a", "n2"},
       kAll,
       "resource_modify",
       {{"name", "nfs-a"},
        {"operation", "resource_operation_move"},
        {"source", "n1"},
        {"target", "n2"}}},
      {{"relocate", "nfs-a"}, kAll, "resource_relocate", {{"name", "nfs-a"}, {"node_id", "n1"}}},
      {{"cleanup-broken", "nfs-z", "other", "-r", "-f"},
       kAll,
       "cleanup_broken",
       {{"name", "nfs-z"}, {"without_relocation", true}, {"delete_on_failure", true}}},
      {{"cleanup-broken"}, kAll, "cleanup_broken", json::object()},
      {{"leave", "-n", "10.0.0.2"}, kAll, "node_leave", {{"node_id", "n2"}}},
      {{"suspend", "-N", "n2"}, kAll, "node_suspend", {{"node_id", "n2"}, {"tokens", {json::object()}}}},
      {{"suspend", "--token", "a,b", "--token", "c", "--description", "x,y", "--description", "z"},
       kAll,
       "node_suspend",
       {{"node_id", "n1"},
        {"tokens",
         {{{"id", "a"}, {"description", "x"}},
          {{"id", "b"}, {"description", "y"}},
          {{"id", "c"}, {"description", "z"}}}}}},
      {{"suspend", "--token", "a,b"},
       kAll,
       "node_suspend",
       {{"node_id", "n1"}, {"tokens", {{{"id", "a"}}, {{"id", "b"}}}}}},
      {{"suspend", "-N", "n3"}, kBasic, "node_suspend", {{"node_id", "n3"}}},
      {{"resume", "--token", "t1"}, kAll, "node_resume", {{"node_id", "n1"}, {"tokens", {"t1"}}}},
      {{"resume", "-n", "10.0.0.2"}, kAll, "node_resume", {{"node_id", "n2"}, {"tokens", {""}}}},
      {{"resume", "--all"}, kAll, "node_resume", {{"node_id", "n1"}, {"tokens", {"t2", "t1"}}}},
      {{"resume", "-a", "-N", "n2"}, kAll, "node_resume", {{"node_id", "n2"}, {"tokens", {""}}}},
      {{"resume", "-N", "n2"}, kBasic, "node_resume", {{"node_id", "n2"}}},
      {{"set-roles", "*,~NFS"},
       kAll,
       "node_set_annotations",
       {{"annotations", {{"node-roles", "*,~NFS"}}},
        {"guard", {{"node-roles", "NFS"}}},
        {"node_id", "n1"}}},
      {{"set-roles", ""},
       kBasic,
       "node_set_annotations",
       {{"annotations", {{"node-roles", ""}, {"x", "1"}}}, {"node_id", "n1"}}},
      {{"set-roles", "ISCSI", "-N", "n2"},
       kAll,
       "node_set_annotations",
       {{"annotations", {{"node-roles", "ISCSI"}}}, {"guard", {{"node-roles", ""}}}, {"node_id", "n2"}}},
      {{"add-role", "ISCSI,NFS"},
       kAll,
       "node_set_annotations",
       {{"annotations", {{"node-roles", "NFS,ISCSI,NFS"}}},
        {"guard", {{"node-roles", "NFS"}}},
        {"node_id", "n1"}}},
      {{"add-role", "NFS"},
       kBasic,
       "node_set_annotations",
       {{"annotations", {{"node-roles", "NFS"}, {"x", "1"}}}, {"node_id", "n1"}}},
      {{"del-role", "NFS"},
       kAll,
       "node_set_annotations",
       {{"annotations", {{"node-roles", ""}}}, {"guard", {{"node-roles", "NFS"}}}, {"node_id", "n1"}}},
      {{"disable-roles"},
       kAll,
       "node_set_annotations",
       {{"annotations", {{"node-disable-roles", "yes"}}},
        {"guard", {{"node-disable-roles", ""}}},
        {"node_id", "n1"}}},
      {{"enable-roles", "-N", "n2"},
       kBasic,
       "node_set_annotations",
       {{"annotations", {{"node-disable-roles", "no"}}}, {"node_id", "n2"}}},
  };
  for (const auto& c : cases) {
    std::string name;
    for (const auto& a : c.args) name += a + " ";
    // The same arguments can occur with both capability lists, so the trace names the list too.
    SCOPED_TRACE(name + (c.caps.size() == 1 ? "(basic)" : "(all)"));
    SeedStore(Fixture(State(c.caps)));
    std::vector<std::string> args = c.args;
    // With -1 the command ends without waiting for an answer, which leaves its request in the
    // outbox to be read.
    args.insert(args.end(), {"--master-timeout", "-1"});
    Result r = Run(args);
    ASSERT_EQ(r.code, 0) << r.err;
    auto sent = Outbox();
    // Stops the test here if nothing was sent, since the lines below index the first request.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["type"], c.type);
    // Compares the number of names only, 7 or 1.
    EXPECT_EQ(sent[0]["capabilities"].size(), c.caps.size());
    EXPECT_EQ(sent[0]["data"][c.type], c.data);

    // Starts from the same seed as the run above, not from its result, so the request is made
    // afresh and this time waited for.
    Result applied = Run(c.args, "apply");
    EXPECT_EQ(applied.code, 0) << applied.err;
    // An answered request is gone from the outbox, so a leftover one would mean that the command
    // did not wait for the master.
    EXPECT_TRUE(Outbox().empty());
  }
}

TEST_F(RequestsTest, JoinSendsAnnotationsAndEnumeratedResources) {
  json state = State(kAll);
  SeedStore(Fixture(state, "n4"));
  // The script prints three lines per resource: priority, name and path. The fourth line is empty,
  // so nfs-f has no priority and its member is left out of the request.
  Script("enumerate", "printf '10\\nnfs-e\\n/e\\n\\nnfs-f\\n/f\\n'\n");
  std::string scripts = Scripts().string();
  Result r = Run({"join", "--master-timeout", "-1"}, nullptr,
                 {{"KORVEL_TEST_SCRIPTS", scripts.c_str()}});
  ASSERT_EQ(r.code, 0) << r.err;
  auto sent = Outbox();
  ASSERT_EQ(sent.size(), 1u);
  json join = sent[0]["data"]["node_join"];
  EXPECT_EQ(join["node_address"], "10.0.0.1");
  EXPECT_EQ(join["resources"], json::parse(R"({"nfs-e":{"priority":10,"path":"/e"},
                                                "nfs-f":{"path":"/f"}})"));
  // Only the presence of these two is checked, as their values are not fixed by the test.
  EXPECT_TRUE(join["annotations"].contains("node-capabilities"));
  EXPECT_TRUE(join["annotations"].contains("package-version"));

  // With -r the resources member is missing altogether, not empty. No script directory is passed
  // to this run.
  Result ignored = Run({"join", "-r", "--master-timeout", "-1"});
  ASSERT_EQ(ignored.code, 0) << ignored.err;
  EXPECT_FALSE(Outbox()[0]["data"]["node_join"].contains("resources"));

  // The joins above succeeded and stored the cluster name. It has to be cleared again, or the last
  // check could not show that the failed join wrote nothing.
  WriteConfig(R"({"backend": {"belvarin_kv": {}}})");
  // Replaces the first script with one that fails, to show that a failed enumeration ends the join
  // before a request is sent.
  Script("enumerate", "echo broken >&2; exit 3\n");
  Result failed = Run({"join", "--master-timeout", "-1"}, nullptr,
                      {{"KORVEL_TEST_SCRIPTS", scripts.c_str()}});
  EXPECT_EQ(failed.code, 1);
  EXPECT_NE(failed.ErrHead().find("enumerate"), std::string::npos) << failed.err;
  EXPECT_TRUE(Outbox().empty());
  EXPECT_EQ(ConfigCluster(), "<none>");
}

// The name in the file changes only when the request has succeeded, and running without a wait
// (-1) counts as success. A refusal (11) or a time-out (15) keeps "old". So does a leave for
// another node: with n1 local, leave -N n2 succeeds but must not detach n1.
TEST_F(RequestsTest, LocalConfigurationOnlyAfterSuccess) {
  struct Case {
    std::vector<std::string> args;
    // A join runs from n4, which the state does not know, and a leave from the registered n1.
    std::string local;
    const char* master;
    int code;
    std::string cluster;  // in the file afterwards
  } cases[] = {
      {{"join", "-r"}, "n4", "apply", 0, "c1"},
      {{"join", "-r", "--master-timeout", "-1"}, "n4", nullptr, 0, "c1"},
      {{"join", "-r"}, "n4", "delete", 11, "old"},
      {{"join", "-r", "--master-timeout", "1"}, "n4", "never", 15, "old"},
      {{"leave"}, "n1", "apply", 0, ""},
      {{"leave", "--master-timeout", "-1"}, "n1", nullptr, 0, ""},
      {{"leave", "-N", "n2"}, "n1", "apply", 0, "old"},
      {{"leave"}, "n1", "delete", 11, "old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back() + " " + (c.master ? c.master : "-"));
    // Written again for each row, since a successful row has changed the name.
    WriteConfig(R"({"backend": {"belvarin_kv": {"cluster_name": "old"}}})");
    json state = State(kAll);
    SeedStore(Fixture(state, c.local));
    Result r = Run(c.args, c.master);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(ConfigCluster(), c.cluster);
  }
}

// Each row runs one command and checks its exit code and the first line of standard error. The
// rows follow a command's course: checks of the flags, refusals once the cluster state is known,
// the master's answer, and changes that are already in place.
TEST_F(RequestsTest, ExitCodes) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> caps;
    // The same "delete" answer ends differently by command: 0 for relocate, 11 for del, and for
    // cleanup-broken 0 with a hint, or 1 when the named resource is not among the broken ones.
    const char* master;
    // Many rows with 4 break two rules at once to pin down which one is reported. For set, a
    // missing parameter comes before the bad --master-timeout; for suspend, the bad time-out comes
    // before the clash of -N and -n.
    int code;
    std::string err;  // head of standard error
    // The default lets most rows leave it out. Rows that use n9 run the tool on a node the cluster
    // does not know.
    std::string local = "n1";
    // Read by resume --check, which passes with exactly one client. The clients are stored under
    // the local node n1, and the row with one of them passes even with -N n2, so the count
    // concerns the local node and not the one being resumed.
    int clients = 1;
  } cases[] = {
      // Checks of the run handler, in their order; none reaches the store (see below).
      {{"leave", "--master-timeout", "-2"}, kAll, nullptr, 4,
       "Error: invalid value for --master-timeout: -2"},
      {{"leave", "-N", "n2", "-n", "10.0.0.2"}, kAll, nullptr, 4,
       "Error: only one of --node-id or --node-ip flags could be specified at the same time"},
      {{"set", "nfs-a", "--master-timeout", "-2"}, kAll, nullptr, 4,
       "Error: at least one resource parameter must be specified"},
      {{"set", "nfs-a", "-p", "1", "--master-timeout", "-2"}, kAll, nullptr, 4,
       "Error: invalid value for --master-timeout: -2"},
      {{"suspend", "--master-timeout", "-2", "-N", "a", "-n", "10.0.0.2"}, kAll, nullptr, 4,
       "Error: invalid value for --master-timeout: -2"},
      {{"suspend", "-N", "a", "-n", "10.0.0.2", "--token", "a"}, kAll, nullptr, 4,
       "Error: only one of --node-id or --node-ip flags could be specified at the same time"},
      {{"suspend", "--token", "a,b", "--description", "x"}, kAll, nullptr, 4,
       "Error: the number of tokens must be equal to the number of descriptions"},
      {{"suspend", "--description", "x"}, kAll, nullptr, 4,
       "Error: the number of tokens must be equal to the number of descriptions"},
      {{"resume", "--all", "--token", "a", "--master-timeout", "-2"}, kAll, nullptr, 4,
       "Error: the flags '--all' and '--token' are mutually exclusive"},
      {{"resume", "--master-timeout", "-2", "-N", "a", "-n", "10.0.0.2"}, kAll, nullptr, 4,
       "Error: invalid value for --master-timeout: -2"},
      {{"set-roles", "NFS,*", "--master-timeout", "-2"}, kAll, nullptr, 4,
       "Error: the asterisk ('*') must be the first item in the list"},
      {{"set-roles", "~NFS"}, kAll, nullptr, 4, "Error: excluded rules must follow the asterisk ('*')"},
      {{"set-roles", "*,NFS"}, kAll, nullptr, 4,
       "Error: the asterisk ('*') can only be followed by excluded roles prefixed with tilde ('~')"},
      {{"set-roles", "NFS,,ISCSI"}, kAll, nullptr, 4, "Error: empty role is not allowed"},
      {{"get-roles", "-j", "-X"}, kAll, nullptr, 4, "Error: only a single output format may be selected"},
      {{"get-roles", "-N", "a", "-n", "10.0.0.2"}, kAll, nullptr, 4,
       "Error: only one of --node-id or --node-ip flags could be specified at the same time"},
      {{"add-role", "X", "--master-timeout", "-2"}, kAll, nullptr, 4,
       "Error: invalid value for --master-timeout: -2"},
      // Refusals while the request is made.
      {{"suspend", "--token", "a"}, kBasic, nullptr, 21,
       "Error: cluster capabilities are insufficient to process a suspend request with tokens"},
      {{"resume", "--all"}, kBasic, nullptr, 21,
       "Error: cluster capabilities are insufficient to process a resume request with suspend "
       "tokens"},
      {{"resume", "--check"}, kAll, nullptr, 17,
       "Error: belvarin parameters check failed: unexpected number of active clients: 2", "n1", 2},
      {{"resume", "--check", "-N", "n2"}, kAll, nullptr, 17,
       "Error: belvarin parameters check failed: unexpected number of active clients: 0", "n1", 0},
      {{"resume", "--check", "-N", "n2"}, kAll, "apply", 0, "", "n1", 1},
      {{"resume", "--all", "-N", "n9"}, kAll, nullptr, 5, "Error: node n9 is not registered in the cluster"},
      {{"set", "nfs-q", "-p", "1"}, kAll, nullptr, 1,
       "Error: resource \"nfs-q\" is not registered on node \"n1\""},
      {{"set", "nfs-a", "-p", "1"}, kAll, nullptr, 1,
       "Error: resource \"nfs-a\" is not registered on node \"n9\"", "n9"},
      {{"leave", "-n", "10.0.0.9"}, kAll, nullptr, 1,
       "Error: node with IP address \"10.0.0.9\" is not found among registered nodes"},
      {{"info"}, kAll, nullptr, 5, "Error: This node is not registered in cluster \"c1\"", "n9"},
      {{"list"}, kAll, nullptr, 5, "Error: This node is not registered in cluster \"c1\"", "n9"},
      {{"get-roles", "-N", "n9"}, kAll, nullptr, 5, "Error: Node \"n9\" is not registered in cluster \"c1\""},
      {{"set-roles", "X", "-N", "n9"}, kAll, nullptr, 1, "Error: node n9 is not registered"},
      {{"add-role", "X", "-N", "n9"}, kAll, nullptr, 1, "Error: node n9 is not registered"},
      {{"del-role", "X", "-N", "n9"}, kAll, nullptr, 1, "Error: node n9 is not registered"},
      {{"enable-roles", "-N", "n9"}, kAll, nullptr, 1, "Error: node n9 is not registered"},
      {{"disable-roles", "-N", "n9"}, kAll, nullptr, 1, "Error: node n9 is not registered"},
      {{"add-role", "~ISCSI", "-N", "n2"}, kAll, nullptr, 1,
       "Error: excluded rules must follow the asterisk ('*')"},
      // The master's answer.
      {{"relocate", "nfs-a"}, kAll, "delete", 0, ""},
      {{"del", "nfs-a"}, kAll, "delete", 11,
       "Error: request was rejected by the master instance of korvel"},
      {{"cleanup-broken", "nfs-z"}, kAll, "delete", 0,
       "Some broken resources are still present in the HA cluster."},
      {{"cleanup-broken", "nfs-z", "-q"}, kAll, "delete", 0, ""},
      {{"cleanup-broken", "nfs-b"}, kAll, "delete", 1,
       "Error: broken resource \"nfs-b\" does not exist"},
      {{"add", "nfs-c", "--master-timeout", "1"}, kAll, "never", 15,
       "Error: 1s timeout elapsed while waiting for a response from the korvel master instance"},
      // Already in the wanted state: nothing is written.
      {{"enable-roles"}, kAll, nullptr, 0, ""},
      {{"disable-roles", "-n", "10.0.0.2"}, kBasic, nullptr, 0, ""},
  };
  for (const auto& c : cases) {
    std::string name;
    for (const auto& a : c.args) name += a + " ";
    SCOPED_TRACE(name + (c.master ? c.master : "-"));
    // Seeded for each row, because the capabilities, the local node and the number of clients
    // differ.
    SeedStore(Fixture(State(c.caps), c.local, c.clients));
    std::map<std::string, const char*> env;
    // A check made after connecting would end with the connection time-out instead.
    if (c.code == 4) env["KORVEL_TEST_FAULT"] = "unreachable";
    Result r = Run(c.args, c.master, env);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(r.ErrHead(), c.err) << r.err;
    // Codes 11 and 15 come after the request was written, and a row with 0 may have sent one, so
    // an empty outbox is demanded only of the other codes.
    if (c.code != 0 && c.code != 11 && c.code != 15) {
      EXPECT_TRUE(Outbox().empty());
    }
    // The outbox alone would not prove that nothing was written, as a request could have been put
    // there and removed again. The list of puts shows the writes themselves, so it is searched as
    // well.
    if (c.args[0] == "enable-roles" || c.args[0] == "disable-roles") {
      EXPECT_TRUE(Outbox().empty());
      const json after = StoreAfter();
      for (const auto& p : after["puts"]) {
        // The dumped entry is printed on failure to show which key was written.
        EXPECT_EQ(p["key"].get<std::string>().find("/outbox/"), std::string::npos) << p;
      }
    }
  }
}

// The table of exit codes looks at the first line only; here the whole hint is fixed, including
// the advice about --force. The command still ends with 0, since the hint is no error.
TEST_F(RequestsTest, CleanupBrokenHintLines) {
  SeedStore(Fixture(State(kAll)));
  Result r = Run({"cleanup-broken"}, "delete");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err,
            "Some broken resources are still present in the HA cluster.\n"
            "Check korvel-monitor.log on the master node for details.\n"
            "You can specify the --force flag to forcefully remove broken resources.\n");
}

TEST_F(RequestsTest, Views) {
  SeedStore(Fixture(State(kAll)));
  // The surplus argument must be ignored.
  Result info = Run({"info", "extra"});
  EXPECT_EQ(info.code, 0) << info.err;
  // Both resources of the local node n1 appear, the broken-marked nfs-b included. nfs-z is missing
  // because it is kept in the cluster's broken list and not under the node.
  EXPECT_EQ(info.out, "ID :\tn1\nDirectory :\tn1\nnfs-a\nnfs-b\n");
  Result list = Run({"list"});
  EXPECT_EQ(list.out, "nfs-a\nnfs-b\n");
}

TEST_F(RequestsTest, GetRolesForms) {
  struct Case {
    // Node n2 has no node-roles annotation, so its rows fix the form of an empty list: a lone
    // newline as text, [] as JSON and an element without children as XML. The n3 rows use the long
    // flags, the n2 rows the short ones.
    std::vector<std::string> flags;
    std::string node, want;
  } cases[] = {
      {{}, "n2", "\n"},
      {{"-j"}, "n2", "[]\n"},
      {{"-X"}, "n2", "<role_list>\n</role_list>\n"},
      {{}, "n3", "ISCSI,NFS\n"},
      {{"--json"}, "n3", "[\"ISCSI\",\"NFS\"]\n"},
      {{"--xml"}, "n3", "<role_list>\n<role>ISCSI</role>\n<role>NFS</role>\n</role_list>\n"},
  };
  // One seed serves all rows, because each run reads the same store file.
  SeedStore(Fixture(State(kAll)));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.node + (c.flags.empty() ? "" : " " + c.flags[0]));
    std::vector<std::string> args = {"get-roles", "-N", c.node};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    Result r = Run(args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, c.want);
  }
}

TEST_F(RequestsTest, ListSupportedRoles) {
  // A failing variant, then one that succeeds: the lines of both; CR before LF dropped.
  Script("10-get-property", "echo \"$PROPERTY_NAME:$OUTPUT_FD\"; exit 1\n");
  // Covers both line ends and a last line without one. The 10- and 20- prefixes give the order of
  // the output, and the success of this script is enough for exit code 0 despite the failure of
  // the first.
  Script("20-get-property", "printf 'NFS\\r\\nISCSI\\nlast'\n");
  std::string scripts = Scripts().string();
  // Called through Tool, without a cluster name and without a seeded store, so the command has to
  // work from the scripts alone.
  Result r = Tool({"list-supported-roles", "x"}, {{"KORVEL_TEST_SCRIPTS", scripts.c_str()}});
  EXPECT_EQ(r.code, 0) << r.err;
  // The first line is the failing script's echo of its environment: the property asked for is
  // type, and the output descriptor is 1.
  EXPECT_EQ(r.out, "type:1\nNFS\nISCSI\nlast\n");

  // A line over 64 KiB: the lines before it, then 1; the script goes on writing and ends.
  fs::remove_all(Scripts());
  // The 70000 characters exceed the limit of 65536. The loop then writes 2000 lines of 40 bytes,
  // 80000 in all, more than a pipe holds by default on Linux: if the tool stopped reading but kept
  // the pipe open, the script would block and the run could hang until RunBinary's one-minute
  // limit.
  Script("get-property",
         "echo first; head -c 70000 /dev/zero | tr '\\0' x; echo; "
         "i=0; while [ $i -lt 2000 ]; do echo more more more more more more more more; "
         "i=$((i+1)); done\n");
  Result longLine = Tool({"list-supported-roles"}, {{"KORVEL_TEST_SCRIPTS", scripts.c_str()}});
  EXPECT_EQ(longLine.code, 1);
  // What was read before the long line is still printed, and nothing of the long line itself or of
  // the lines after it.
  EXPECT_EQ(longLine.out, "first\n");
  EXPECT_EQ(longLine.ErrHead(), "Error: script output line longer than 64 KiB");

  // Now the only script fails. In the first run a later success made up for the failure; here
  // nothing does, so the command ends with 1.
  Script("get-property", "exit 2\n");
  Result failed = Tool({"list-supported-roles"}, {{"KORVEL_TEST_SCRIPTS", scripts.c_str()}});
  EXPECT_EQ(failed.code, 1);
  // Only the script's name is looked for, so the rest of the message may change.
  EXPECT_NE(failed.ErrHead().find("get-property"), std::string::npos) << failed.err;
}

}  // namespace
