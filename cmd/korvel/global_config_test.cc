// get-config and set-config through the test host on the in-memory store.
#include <gtest/gtest.h>

#include "cmd/korvel/host_test_util.h"

namespace {

using namespace korvel::tool::testing;
using json = nlohmann::json;

// Builds the store content a run starts from: the master state, holding nothing but the
// capabilities, and the config record when its text is given. An empty config leaves the key out
// altogether, so the tool has to create it. Values are JSON text inside JSON, hence the inner
// dump.
json Fixture(const std::vector<std::string>& caps, const std::string& config = "") {
  json state = {{"capabilities", caps}};
  // The outermost braces make keys an array with one object; with one level fewer the pairs would
  // become a single object and the append below would not work.
  json keys = {{{"key", "/ha/korvel/master/state"}, {"value", state.dump()}, {"encode", true}}};
  if (!config.empty())
    keys.push_back({{"key", "/ha/korvel/config"}, {"value", config}, {"encode", true}});
  return {{"node_id", "0123456789abcdef"}, {"node_address", "10.0.0.1"}, {"keys", keys}};
}

const std::vector<std::string> kAll = {"basic",  "gc:rsp", "ob:nsag", "pr",
                                       "ob:nst", "ob:rlg", "ob:air"};

// Record, Puts and Chain read the file the last run wrote, so a Tool call must come before them;
// without one StoreAfter has nothing to parse and throws. Runs do not build on each other unless
// Chain copies the output back into the seed.
class GlobalConfigTest : public ToolTest {
 protected:
  // The stored record of the last run, decoded; null when none.
  json Record() {
    json after = StoreAfter();
    for (const auto& k : after["keys"]) {
      if (k["key"] == "/ha/korvel/config") return json::parse(k["value"].get<std::string>());
    }
    // Becomes JSON null, on which contains() is false. A test that a member is left out therefore
    // needs another check that the record exists.
    return nullptr;
  }
  json Puts() { return StoreAfter()["puts"]; }
  // The next run starts from what the last one left.
  void Chain() { SeedStore(StoreAfter()); }
};

TEST_F(GlobalConfigTest, DefaultsInEveryDisplay) {
  SeedStore(Fixture(kAll));
  struct Case {
    std::vector<std::string> flags;
    const char* file;
  } cases[] = {{{}, "config_text.txt"}, {{"-j"}, "config_json.txt"}, {{"-X"}, "config_xml.txt"}};
  fs::path golden = fs::path(KORVEL_SOURCE_DIR) / "testdata";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::vector<std::string> args = {"get-config", "-c", "c1"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    Result r = Tool(args);
    EXPECT_EQ(r.code, 0) << r.err;
    // With the variable set, the golden file is rewritten before it is read back, so such a run
    // compares the output with itself. RunBinary keeps KORVEL_ variables from the child, which
    // thus runs as usual.
    if (std::getenv("KORVEL_UPDATE_GOLDEN")) std::ofstream(golden / c.file) << r.out;
    EXPECT_EQ(r.out, ReadFile(golden / c.file));
  }
}

TEST_F(GlobalConfigTest, CreateOnlyFirstThenTheGenerationGuard) {
  SeedStore(Fixture(kAll));
  Result first = Tool({"set-config", "-c", "c1", "WATCHDOG_TIMEOUT=30", "LOCKOUT_THRESHOLD=2"});
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(first.out, "");
  ASSERT_EQ(Puts().size(), 1u);
  // No record was seeded, so the write must ask for creation, with 0 as its generation.
  EXPECT_EQ(Puts()[0]["create"], true);
  EXPECT_EQ(Puts()[0]["generation"], 0);
  EXPECT_EQ(Record()["watchdog_timeout"], 30);
  EXPECT_EQ(Record()["lockout_threshold"], 2);
  // Not named on the command line, yet stored: a new record also takes in default values.
  EXPECT_EQ(Record()["soft_lockout_period"], 60);

  Chain();
  uint64_t gen = 0;
  // Still the first run's output, since Chain only copied it. The generation has to be taken here,
  // before the second run overwrites that file.
  json after = StoreAfter();
  for (const auto& k : after["keys"]) {
    if (k["key"] == "/ha/korvel/config") gen = k["generation"];
  }
  // A lower-case name, and a 0 stored by leaving the member out.
  Result second = Tool({"set-config", "-c", "c1", "reboot_threshold=0"});
  ASSERT_EQ(second.code, 0) << second.err;
  ASSERT_EQ(Puts().size(), 1u);
  EXPECT_EQ(Puts()[0]["create"], false);
  EXPECT_EQ(Puts()[0]["generation"], gen);
  EXPECT_FALSE(Record().contains("reboot_threshold"));
  // Setting one parameter keeps the others: 30 comes from the first run's record.
  EXPECT_EQ(Record()["watchdog_timeout"], 30);

  Chain();
  Result read = Tool({"get-config", "-c", "c1"});
  EXPECT_NE(read.out.find("\nREBOOT_THRESHOLD=0\n"), std::string::npos) << read.out;
}

// The two period rows fix the order of the checks: 60 without gc:rsp is refused for the capability
// with 2, while 86400 is refused for its range with 1 although gc:rsp is missing there too.
// Without pr, switching collection off is refused but switching it on is accepted.
TEST_F(GlobalConfigTest, Refusals) {
  std::string concurrent = json{{"capabilities", {"basic"}}, {"watchdog_timeout", 5}}.dump();
  struct Case {
    const char* name;
    std::vector<std::string> caps;
    std::vector<std::string> args;
    int code;
    std::string err;  // head of standard error
    bool written;
  } cases[] = {
      {"period without gc:rsp",
       {"basic", "pr"},
       {"RESOURCE_SYNC_PERIOD=60"},
       2,
       "Error: global config capabilities are not sufficient to store RESOURCE_SYNC_PERIOD",
       false},
      {"period default out of range",
       {"basic", "pr"},
       {"RESOURCE_SYNC_PERIOD=86400"},
       1,
       "Error: invalid value \"86400\" for \"RESOURCE_SYNC_PERIOD\" parameter",
       false},
      {"collection off without pr",
       {"basic", "gc:rsp"},
       {"COLLECT_PROBLEM_REPORT_ON_NODE_CRASH=no"},
       2,
       "Error: global config capabilities are not sufficient to store "
       "COLLECT_PROBLEM_REPORT_ON_NODE_CRASH",
       false},
      {"collection on without pr",
       {"basic"},
       {"COLLECT_PROBLEM_REPORT_ON_NODE_CRASH=yes"},
       0,
       "",
       true},
      {"unknown parameter", kAll, {"NOPE=1"}, 1, "Error: unknown config parameter \"NOPE\"", false},
      {"no equals sign",
       kAll,
       {"WATCHDOG_TIMEOUT=3", "FOO"},
       4,
       "Error: invalid command line syntax for a config parameter \"FOO\"",
       false},
      {"later duplicate wins", kAll, {"WATCHDOG_TIMEOUT=3", "WATCHDOG_TIMEOUT=4"}, 0, "", true},
      {"value holds =", kAll, {"PROBLEM_REPORT_SERVER_URL=https://h/?a=b"}, 0, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SeedStore(Fixture(c.caps));
    std::vector<std::string> args = {"set-config", "--cluster=c1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Result r = Tool(args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.ErrHead(), c.err);
    EXPECT_EQ(r.Usage(), c.code == 4);
    EXPECT_EQ(!Record().is_null(), c.written);
    // Selects "collection on without pr", the one row that writes with just basic. Members whose
    // capability is missing are left out of the record, even the yes that was given.
    if (c.written && c.caps == std::vector<std::string>{"basic"}) {
      EXPECT_FALSE(Record().contains("collect_problem_report_on_node_crash"));
      EXPECT_FALSE(Record().contains("resource_sync_period"));
    }
  }
  // The table only checks that a record exists; the stored values of its last two rows are checked
  // here. Both runs start from this seed, as Chain is not called between them.
  SeedStore(Fixture(kAll));
  Tool({"set-config", "-c", "c1", "WATCHDOG_TIMEOUT=3", "WATCHDOG_TIMEOUT=4"});
  EXPECT_EQ(Record()["watchdog_timeout"], 4);
  Tool({"set-config", "-c", "c1", "PROBLEM_REPORT_SERVER_URL=https://h/?a=b"});
  // Only the first = separates name and value, so the one in ?a=b stays in the value.
  EXPECT_EQ(Record()["problem_report_server_url"], "https://h/?a=b");
}

TEST_F(GlobalConfigTest, ConcurrentWriterBetweenLoadAndStore) {
  struct Case {
    bool existing;  // create-only without a record, the generation guard with one
    // The second row expects the tool to have loaded generation 2 and the other writer to have
    // raised it to 3 before the store.
    std::string err;
  } cases[] = {{false, "Error: key already exists"},
               {true, "Error: stored generation (3) differs from the provided one (2)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.existing);
    SeedStore(Fixture(kAll, c.existing ? json{{"capabilities", {"basic"}}}.dump() : ""));
    Result r = Tool({"set-config", "-c", "c1", "WATCHDOG_TIMEOUT=30"},
                    {{"KORVEL_TEST_FAULT", "concurrent"}});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.ErrHead(), c.err);
    EXPECT_EQ(r.Usage(), false);
  }
}

TEST_F(GlobalConfigTest, BothOutputFormatsBeforeConnecting) {
  SeedStore(Fixture(kAll));
  // The unreachable fault proves the order: had the tool tried to connect first, it would not have
  // ended with 4.
  Result r = Tool({"get-config", "-c", "c1", "-j", "-X"}, {{"KORVEL_TEST_FAULT", "unreachable"}});
  EXPECT_EQ(r.code, 4);
  EXPECT_EQ(r.ErrHead(), "Error: only a single output format may be selected");
}

TEST_F(GlobalConfigTest, RunnerPaths) {
  SeedStore(Fixture(kAll));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // A nullptr makes RunBinary leave the variable out, so that row runs without a fault.
    const char* fault;
    int code;
    std::string err;
  } cases[] = {
      {"no cluster name",
       {"get-config"},
       nullptr,
       5,
       "Error: belvarin cluster name is not defined neither in the local config nor on the "
       "command line"},
      {"restartable probes", {"get-config", "-c", "c1"}, "restart:2", 0, ""},
      {"connection time-out",
       {"get-config", "-c", "c1", "--kvstore-timeout", "1"},
       "unreachable",
       15,
       "Error: 1s timeout elapsed while trying to connect to master MDS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = Tool(c.args, {{"KORVEL_TEST_FAULT", c.fault}});
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.ErrHead(), c.err);
  }
}

TEST_F(GlobalConfigTest, InterruptWithoutConnectionTimeout) {
  SeedStore(Fixture(kAll));
  // Kept in a variable because the environment map holds bare pointers, which must stay valid
  // until the child is spawned.
  std::string ready = (dir_ / "ready").string();
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    // Without this the second round would find the first round's file and send its signal too
    // early.
    fs::remove(ready);
    Result r = Tool({"get-config", "-c", "c1", "--kvstore-timeout", "0"},
                    {{"KORVEL_TEST_FAULT", "unreachable"}, {"KORVEL_TEST_READY", ready.c_str()}},
                    [&](pid_t pid) {
                      // A signal sent before the tool handles it would kill the process, and
                      // RunBinary would report 128 plus the signal number, 130 for SIGINT, instead
                      // of 15.
                      WaitForFile(ready);
                      ::kill(pid, sig);
                    });
    EXPECT_EQ(r.code, 15);
    EXPECT_EQ(r.ErrHead(), "Error: interrupted");
  }
}

}  // namespace
