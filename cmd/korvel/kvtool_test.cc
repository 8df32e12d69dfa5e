// kvtool through the test host: the checks before connecting, writes and reads of the raw
// store, and watches (events, errors and an interrupt, each timed by the host's report that
// the watches are open).
#include <gtest/gtest.h>

#include <csignal>
#include <set>

#include "cmd/korvel/host_test_util.h"

namespace {

using namespace korvel::tool::testing;
using json = nlohmann::json;

class KvtoolHostTest : public ToolTest {
 protected:
  // The base class comes first because it creates the directory the seed is written to. Seeding an
  // empty key list matters too: Tool passes the store files to the host only after SeedStore has
  // named them.
  void SetUp() override {
    ToolTest::SetUp();
    Seed(json::array());
  }
  // Replaces the whole store. No master state is added, so a test sees just the keys it passes.
  void Seed(const json& keys) {
    SeedStore({{"node_id", "n1"}, {"node_address", "10.0.0.1"}, {"keys", keys}});
  }
  // The command with the cluster named.
  Result Kv(std::vector<std::string> args, std::map<std::string, const char*> env = {},
            const std::function<void(pid_t)>& during = {}) {
    // The cluster flag goes last, after the positional arguments: {"get", "/k"} runs as kvtool get
    // /k -c c1.
    args.insert(args.begin(), "kvtool");
    args.insert(args.end(), {"-c", "c1"});
    return Tool(args, std::move(env), during);
  }
  // The stored key as the last run left it; null when absent.
  json Stored(const std::string& key) {
    const json after = StoreAfter();
    for (const auto& k : after["keys"]) {
      if (k["key"] == key) return k;
    }
    // Indexing this null by name gives null again, so comparing a member of an absent key fails
    // the expectation instead of throwing.
    return nullptr;
  }
};

TEST_F(KvtoolHostTest, ChecksBeforeConnecting) {
  // Some rows hinge on how a flag is given: an empty --prefix counts as no prefix, --json=false
  // still counts as an output modifier for del, and generation 0 is refused although it is a
  // number.
  struct Row {
    std::vector<std::string> args;
    std::string err;
  } rows[] = {
      {{"get", "-z", "-x", "/k"}, "--decode and --hex cannot be set at the same time"},
      {{"get", "-j", "-V", "/k"}, "--json and --values-only cannot be set at the same time"},
      {{"get", "-a", "/k"}, "--all is incompatible with explicitly specified keys"},
      {{"get", "-p", "/p", "/k"}, "--prefix is incompatible with explicitly specified keys"},
      {{"get", "-a", "-p", "/p"}, "--all and --prefix cannot be set at the same time"},
      {{"get", "-p", ""}, "please, either specify keys or provide --all or --prefix options"},
      {{"get", "/k", ""}, "key name must not be empty string"},
      {{"watch", "-z", "-x", "-a"}, "--decode and --hex cannot be set at the same time"},
      {{"watch", "-o"}, "please, either specify keys or provide --all or --prefix options"},
      {{"del", "-x", "-z", "/k"}, "--decode and --hex cannot be set at the same time"},
      {{"del", "-p", "/p", "/k"}, "--prefix is incompatible with explicitly specified keys"},
      {{"delete"}, "please, either specify keys or provide --prefix option"},
      {{"del", "--json=false", "/k"}, "output modifiers may only be specified along with --dry-run"},
      {{"put", "-g", "0", "/k", "v"}, "generation must be non-zero"},
  };
  const std::string ready = (dir_ / "connecting").string();
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.args));
    Result r = Kv(row.args, {{"KORVEL_TEST_READY", ready.c_str()}});
    EXPECT_EQ(r.code, 4);
    EXPECT_EQ(r.ErrHead(), "Error: " + row.err);
    EXPECT_TRUE(r.Usage());
    // The host creates this file once a client is requested, so its absence shows that the check
    // came first. It is not removed between rows: one row that creates it makes the following ones
    // fail as well.
    EXPECT_FALSE(fs::exists(ready)) << "a client was asked for";
  }
  // Passing the checks: an empty key for del, a dry run with output switches, a put guard.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"del", ""}, {"del", "-d", "-j", "/k"}, {"put", "-g", "1", "/k", "v"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    // Only the usage code is ruled out here. The commands may still fail later, as a guarded put
    // on an empty store may.
    Result r = Kv(args);
    EXPECT_NE(r.code, 4) << r.err;
  }
}

TEST_F(KvtoolHostTest, EncodedPutThenDecodedGet) {
  const std::string text = R"({"watchdog_timeout":30})";
  Result put = Kv({"put", "-z", "/ha/korvel/config", text});
  ASSERT_EQ(put.code, 0) << put.err;
  EXPECT_EQ(put.out, "");
  // The host's dump shows a stored record decoded only when it inflates.
  EXPECT_EQ(Stored("/ha/korvel/config")["encode"], true);
  EXPECT_EQ(Stored("/ha/korvel/config")["value"], text);
  // The get starts from what the put left; without this it would see the empty store of SetUp.
  SeedStore(StoreAfter());
  Result get = Kv({"get", "-z", "-V", "/ha/korvel/config"});
  EXPECT_EQ(get.code, 0) << get.err;
  EXPECT_EQ(get.out, text + "\n");
}

TEST_F(KvtoolHostTest, RefusedGuardedPut) {
  Seed({{{"key", "/k"}, {"value", "old"}}});
  // A generation the freshly seeded key does not have, so the guard must refuse the write.
  Result r = Kv({"put", "--generation", "999", "/k", "new"});
  EXPECT_EQ(r.code, 2);
  // Tests for a leading prefix only; the backend's own words after it are left open.
  EXPECT_EQ(r.ErrHead().rfind("Error: error in the kvstore backend: ", 0), 0u) << r.err;
  EXPECT_FALSE(r.Usage());
  EXPECT_EQ(Stored("/k")["value"], "old");
}

TEST_F(KvtoolHostTest, OneshotWatchOfTwoKeys) {
  // The leading 2 is the number of open watches the host waits for before it acts, one for each
  // key. The put touches only /b, yet it must end the watch on /a too.
  Result r = Kv({"watch", "-o", "/a", "/b"}, {{"KORVEL_TEST_WATCHED", "2:put:/b=hello"}});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  // Starts at the tag and stops before the generation, as the text on either side is not fixed by
  // the test.
  EXPECT_NE(r.out.find(" [PUT] key=\"/b\" value=\"hello\" generation="), std::string::npos)
      << r.out;
}

TEST_F(KvtoolHostTest, WatchErrorInBothForms) {
  struct Case {
    std::vector<std::string> args;
    std::string outTail;  // "" : nothing printed
  } cases[] = {{{"watch", "/a"}, " [ERR] lost the server\n"}, {{"watch", "-j", "/a"}, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // The text form reports the error twice, as an event line on standard output and as the
    // message on standard error. With -j only the message appears.
    Result r = Kv(c.args, {{"KORVEL_TEST_WATCHED", "1:error:lost the server"}});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.ErrHead(), "Error: lost the server");
    if (c.outTail.empty()) {
      EXPECT_EQ(r.out, "");
    } else {
      // Asserted first because the subtraction below would wrap around on a shorter output and
      // substr would throw.
      ASSERT_GE(r.out.size(), c.outTail.size()) << r.out;
      EXPECT_EQ(r.out.substr(r.out.size() - c.outTail.size()), c.outTail);
      EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    }
  }
}

TEST_F(KvtoolHostTest, InterruptedWatch) {
  const fs::path open = dir_ / "watching";
  const std::string action = "2:report:" + open.string();
  Result r = Kv({"watch", "/a", "/b"}, {{"KORVEL_TEST_WATCHED", action.c_str()}}, [&](pid_t pid) {
    // Both watches must be open before the signal is sent, or the test would interrupt the
    // start-up rather than the watching.
    WaitForFile(open);
    ::kill(pid, SIGINT);
  });
  EXPECT_EQ(r.code, 15);
  EXPECT_EQ(r.ErrHead(), "Error: interrupted");
  EXPECT_EQ(r.out, "");
}

// What problem reports run and parse: one JSON object per line, records decoded.
TEST_F(KvtoolHostTest, DecodedJSONDumpOfAPrefix) {
  // Three keys lie under /ha/ and one outside. The heartbeat is stored without encoding and must
  // come through -z unchanged.
  const json keys = {
      {{"key", "/ha/korvel/master/state"}, {"value", "{\"nodes\":null}"}, {"encode", true}},
      {{"key", "/ha/korvel/config"}, {"value", "<&> \"quoted\""}, {"encode", true}},
      {{"key", "/ha/client/n1/c1/heartbeat"}, {"value", "1"}},
      {{"key", "/other"}, {"value", "not dumped"}},
  };
  Seed(keys);
  Result r = Kv({"get", "-z", "-j", "-p", "/ha/"});
  ASSERT_EQ(r.code, 0) << r.err;
  // Sets, because the order of the dumped keys is not part of what is checked.
  std::set<std::pair<std::string, std::string>> got, want;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    json j = json::parse(line);
    EXPECT_EQ(j["ttl"], 0) << line;
    EXPECT_TRUE(j["generation"].is_number_unsigned()) << line;
    got.emplace(j["key"], j["value"]);
  }
  // Takes the first three seeded keys, so /other must stay last in the list above.
  for (int i = 0; i < 3; ++i) want.emplace(keys[i]["key"], keys[i]["value"]);
  EXPECT_EQ(got, want);
}

}  // namespace
