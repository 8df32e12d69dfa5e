/*
 * Tests the kvtool checks and the Get, Put and Del steps against a fake store. The checks are
 * plain functions and run from one table. The steps run on a fixture whose commands go through a
 * fault-injecting wrapper, while seeding and inspection use the store beneath it, so an injected
 * failure hits the command under test and not the test's own access. The store is new for each
 * fixture test and numbers its writes from 1, so expected generations follow the order of the Seed
 * calls.
 */
#include "pkg/korvel/commandline/kvtool/commands.h"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "pkg/base/text.h"
#include "pkg/keyvalue/backend/fake/client.h"
#include "pkg/keyvalue/backend/fake/faulty.h"
#include "pkg/korvel/kvclient/text_codec.h"

namespace korvel::kvtool {
namespace {

using namespace std::chrono_literals;
using keyvalue::fake::Faulty;
using Keys = std::vector<std::string>;

const base::Context kBg = base::Background();

// Gives the stored form of text, as the system's own keys hold it, so that --decode has something
// to inflate.
std::string Z(std::string_view text) { return kvclient::EncodeFromString(text).value(); }

struct Outcome {
  StepResult r;
  std::string out;
};

class KvtoolTest : public ::testing::Test {
 protected:
  void Seed(const std::string& key, const std::string& value, base::Duration ttl = {}) {
    keyvalue::KVOptions opts;
    if (ttl.count() != 0) opts.push_back(keyvalue::WithTTL(ttl));
    ASSERT_FALSE(inner_->Put(kBg, key, value, opts));
  }
  // Empty for a missing key and also for a failed read. Tests that use the arrow on the result
  // rely on the key being there.
  std::optional<keyvalue::KeyValue> Read(const std::string& key) {
    auto got = inner_->Get(kBg, key);
    if (!got || got->Kvs.empty()) return std::nullopt;
    return got->Kvs.front();
  }
  Outcome RunGet(const getFlags& f, const Keys& keys, const base::Context& ctx = kBg) {
    std::ostringstream os;
    StepResult r = Get(ctx, *kv_, f, keys, os);
    return {r, os.str()};
  }
  Outcome RunDel(const deleteFlags& f, const Keys& keys, const base::Context& ctx = kBg) {
    std::ostringstream os;
    StepResult r = Del(ctx, *kv_, f, keys, os);
    return {r, os.str()};
  }

  // Must stay above kv_: members are initialised in order of declaration, and kv_ wraps this
  // client.
  std::shared_ptr<keyvalue::fake::Client> inner_ = std::make_shared<keyvalue::fake::Client>();
  std::shared_ptr<Faulty> kv_ = std::make_shared<Faulty>(inner_);
};

TEST(KvtoolChecks, Table) {
  struct Case {
    std::string name;
    std::function<StepResult()> check;
    std::string want;  // empty: passes
  };
  // Given is set by hand, since no parser runs here to count the switches.
  const OutputFlags decodeHex{.Decode = true, .Hex = true, .Given = true};
  const OutputFlags both{
      .JSON = true, .Decode = true, .Hex = true, .ValuesOnly = true, .Given = true};
  const OutputFlags jsonValues{.JSON = true, .ValuesOnly = true, .Given = true};
  // Cases that break several rules at once pin the order of the checks: "get all+prefix+keys"
  // breaks three, and the complaint about --all with keys must win.
  const Case cases[] = {
      // Output switches come first, --decode with --hex before --json with --values-only.
      {"get decode+hex", [&] { return CheckGet({.Output = both}, {}); },
       "--decode and --hex cannot be set at the same time"},
      {"watch json+values", [&] { return CheckWatch({.Output = jsonValues}, {"/k"}); },
       "--json and --values-only cannot be set at the same time"},
      {"get all+prefix+keys",
       [] {
         return CheckGet({.Range = {true, "/p"}}, {"/k"});
       },
       "--all is incompatible with explicitly specified keys"},
      {"get prefix+keys",
       [] {
         return CheckGet({.Range = {false, "/p"}}, {"/k"});
       },
       "--prefix is incompatible with explicitly specified keys"},
      {"watch all+prefix",
       [] {
         return CheckWatch({.Range = {true, "/p"}}, {});
       },
       "--all and --prefix cannot be set at the same time"},
      {"get nothing", [] { return CheckGet({}, {}); },
       "please, either specify keys or provide --all or --prefix options"},
      {"an empty prefix counts as not given",
       [] {
         return CheckGet({.Range = {false, ""}}, {});
       },
       "please, either specify keys or provide --all or --prefix options"},
      {"get empty key",
       [] {
         return CheckGet({}, {"/k", ""});
       },
       "key name must not be empty string"},
      {"get keys",
       [] {
         return CheckGet({}, {"/k", "/l"});
       },
       ""},
      {"get all",
       [] {
         return CheckGet({.Range = {true, ""}}, {});
       },
       ""},
      {"watch prefix",
       [] {
         return CheckWatch({.Range = {false, "/p"}}, {});
       },
       ""},
      {"del decode+hex first", [&] { return CheckDelete({.Output = decodeHex}, {}); },
       "--decode and --hex cannot be set at the same time"},
      {"del prefix+keys", [] { return CheckDelete({.Prefix = "/p"}, {"/k"}); },
       "--prefix is incompatible with explicitly specified keys"},
      {"del nothing", [] { return CheckDelete({}, {}); },
       "please, either specify keys or provide --prefix option"},
      {"del output switch given as false without --dry-run",
       [] { return CheckDelete({.Output = {.Given = true}}, {"/k"}); },
       "output modifiers may only be specified along with --dry-run"},
      {"del output switch with --dry-run",
       [] {
         return CheckDelete({.Output = {.JSON = true, .Given = true}, .DryRun = true}, {"/k"});
       },
       ""},
      {"del empty key", [] { return CheckDelete({}, {""}); }, ""},
      {"put generation 0 given",
       [] { return CheckPut({.Generation = 0, .GenerationGiven = true}); },
       "generation must be non-zero"},
      {"put generation 0 not given", [] { return CheckPut({}); }, ""},
      {"put generation 5", [] { return CheckPut({.Generation = 5, .GenerationGiven = true}); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StepResult r = c.check();
    if (c.want.empty()) {
      EXPECT_TRUE(r.Ok()) << r.Text;
    } else {
      EXPECT_EQ(r.Code, 4);
      EXPECT_EQ(r.Text, c.want);
    }
  }
}

TEST_F(KvtoolTest, GetKeysInOrderPrefixAndAll) {
  // /b is written before /a, and the --all read below must print 2 before 1: the order of writing,
  // not that of the keys.
  Seed("/b", "2");
  Seed("/a", "1");
  Seed("/x/c", "3");
  // The values come out in the order the keys were asked for, and the missing one leaves no blank
  // line.
  EXPECT_EQ(RunGet({.Output = {.ValuesOnly = true}}, {"/x/c", "/missing", "/a"}).out, "3\n1\n");
  EXPECT_EQ(RunGet({.Output = {.ValuesOnly = true}, .Range = {false, "/x/"}}, {}).out, "3\n");
  EXPECT_EQ(RunGet({.Output = {.ValuesOnly = true}, .Range = {true, ""}}, {}).out, "2\n1\n3\n");
  Outcome none = RunGet({}, {"/missing"});
  EXPECT_TRUE(none.r.Ok());
  EXPECT_EQ(none.out, "");
}

// The order of the seeds is part of the expected rows: /bin is the fourth write and shows
// generation=4, /ttl the fifth and shows generation=5. A new seed goes last, or the numbers have
// to change.
TEST_F(KvtoolTest, GetRenderingRows) {
  Seed("/ha/korvel/a", Z("{\"a\":1}"));
  // An empty value is no valid zlib stream, so --decode fails on it.
  Seed("/ha/korvel/empty", "");
  Seed("/plain", "raw");
  // The length is needed: the literal starts with a zero byte, and without it the string would be
  // empty.
  Seed("/bin", std::string("\x00\xff", 2));
  // Not a whole number of seconds: the text form shows 2.5s, the JSON form cuts it to 2.
  Seed("/ttl", "t", 2500ms);
  struct Case {
    std::string name;
    getFlags f;
    Keys keys;
    int code;
    std::string out;
  };
  const Case cases[] = {
      {"decoded own key",
       {.Output = {.Decode = true, .ValuesOnly = true}},
       {"/ha/korvel/a"},
       0,
       "{\"a\":1}\n"},
      {"other key raw under --decode",
       {.Output = {.Decode = true, .ValuesOnly = true}},
       {"/plain"},
       0,
       "raw\n"},
      {"empty own value fails",
       {.Output = {.Decode = true}},
       {"/ha/korvel/a", "/ha/korvel/empty"},
       1,
       "key=\"/ha/korvel/a\" value=\"{\\\"a\\\":1}\" generation=1 ttl=\"0s\"\n"},
      {"--ignore-errors skips it, last item included",
       {.Output = {.Decode = true, .IgnoreErrors = true, .ValuesOnly = true}},
       {"/ha/korvel/a", "/ha/korvel/empty"},
       0,
       "{\"a\":1}\n"},
      {"hex",
       {.Output = {.Hex = true}},
       {"/bin"},
       0,
       "key=\"/bin\" value=\"00ff\" generation=4 ttl=\"0s\"\n"},
      {"text ttl", {}, {"/ttl"}, 0, "key=\"/ttl\" value=\"t\" generation=5 ttl=\"2.5s\"\n"},
      {"JSON ttl in whole seconds",
       {.Output = {.JSON = true}},
       {"/ttl"},
       0,
       "{\"key\":\"/ttl\",\"value\":\"t\",\"generation\":5,\"ttl\":2}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = RunGet(c.f, c.keys);
    EXPECT_EQ(o.r.Code, c.code) << o.r.Text;
    EXPECT_EQ(o.out, c.out);
    // What follows the colon is the codec's own wording, so only the beginning is compared.
    if (c.code == 1) {
      EXPECT_TRUE(base::HasPrefix(o.r.Text, "failed to decode \"/ha/korvel/empty\" value: "))
          << o.r.Text;
    }
  }
}

// What problem reports run: every line parses as JSON and gives back the stored items, the
// system's records decoded, whatever bytes the values hold.
TEST_F(KvtoolTest, DecodedJSONDumpOfAPrefix) {
  Seed("/ha/korvel/master/state", Z("{\"nodes\":null}\n"));
  Seed("/ha/korvel/config", Z("<&>"));
  // These two bytes are not valid UTF-8. JSON text cannot carry them as they are, so each comes
  // out as U+FFFD, the bytes ef bf bd.
  Seed("/ha/client/a1/c1/heartbeat", "\xff\xfe", 30s);
  Seed("/other", "not dumped");
  Outcome o = RunGet({.Output = {.JSON = true, .Decode = true}, .Range = {false, "/ha/"}}, {});
  ASSERT_TRUE(o.r.Ok()) << o.r.Text;
  std::set<std::string> got;
  std::istringstream lines(o.out);
  // Parsing and dumping again gives one form whatever the spacing or member order of a line, and
  // the set leaves the order of lines out of the comparison. A line that is not JSON throws and
  // fails the test.
  for (std::string line; std::getline(lines, line);) got.insert(nlohmann::json::parse(line).dump());
  using J = nlohmann::json;
  const std::set<std::string> want = {
      J{{"key", "/ha/korvel/master/state"},
        {"value", "{\"nodes\":null}\n"},
        {"generation", 1},
        {"ttl", 0}}
          .dump(),
      J{{"key", "/ha/korvel/config"}, {"value", "<&>"}, {"generation", 2}, {"ttl", 0}}.dump(),
      J{{"key", "/ha/client/a1/c1/heartbeat"},
        {"value", "\xef\xbf\xbd\xef\xbf\xbd"},
        {"generation", 3},
        {"ttl", 30}}
          .dump(),
  };
  EXPECT_EQ(got, want);
}

TEST_F(KvtoolTest, ReadFailureStopsAtOnce) {
  Seed("/a", "1");
  Seed("/b", "2");
  Seed("/c", "3");
  // Only the read of /b fails; /a before it succeeds, and its output stays.
  kv_->Inject(Faulty::Op::Get, {.err = base::New("boom"), .key = "/b"});
  Outcome o = RunGet({.Output = {.ValuesOnly = true}}, {"/a", "/b", "/c"});
  EXPECT_EQ(o.r.Code, 2);
  EXPECT_EQ(o.r.Text, "error in the kvstore backend: boom");
  EXPECT_EQ(o.out, "1\n");
  // Two calls: /b was not tried again and /c was not read.
  EXPECT_EQ(kv_->Calls(Faulty::Op::Get), 2);
}

// StoreFailure keeps only the text of a restart error, so Err stays empty and the runner sees an
// ordinary exit 2.
TEST_F(KvtoolTest, StoreFailuresAreNeverPassedOnForARestart) {
  // This fault serves two of the commands below: the plain read, and the prefix deletion, which
  // fails on reading its keys before it deletes anything.
  kv_->Inject(Faulty::Op::Get, {.err = keyvalue::NewRestartError(base::New("gone"))});
  kv_->Inject(Faulty::Op::Put, {.err = keyvalue::NewRestartError(base::New("gone"))});
  kv_->Inject(Faulty::Op::Delete, {.err = keyvalue::NewRestartError(base::New("gone"))});
  const StepResult results[] = {
      RunGet({}, {"/a"}).r,
      Put(kBg, *kv_, {}, "/a", "v"),
      RunDel({}, {"/a"}).r,
      RunDel({.Prefix = "/"}, {}).r,
  };
  for (const auto& r : results) {
    EXPECT_EQ(r.Code, 2);
    EXPECT_EQ(r.Text, "error in the kvstore backend: gone");
    EXPECT_FALSE(r.Err);
  }
}

// An interrupt while a command waits for the store gives the cancellation itself, which the
// runner turns into 15 "interrupted".
TEST_F(KvtoolTest, InterruptGivesTheCancellation) {
  auto [ctx, cancel] = base::WithCancel(kBg);
  // Cancelled before the first call, so StoreFailure finds the context ended when the store calls
  // fail.
  cancel();
  Seed("/a", "1");
  const StepResult results[] = {
      RunGet({}, {"/a"}, ctx).r,
      Put(ctx, *kv_, {}, "/a", "v"),
      RunDel({}, {"/a"}, ctx).r,
  };
  for (const auto& r : results) {
    EXPECT_EQ(r.Err, base::Canceled);
  }
  // Neither the put of "v" nor the deletion took effect. Read uses the background context, which
  // is not cancelled.
  EXPECT_EQ(Read("/a")->Value, "1");
}

TEST_F(KvtoolTest, PutThenGetRoundTrip) {
  const std::string text = "{ \"hand\": \"edited\" }\n";
  ASSERT_TRUE(Put(kBg, *kv_, {.Encode = true}, "/ha/korvel/config", text).Ok());
  // Inflating the stored value gives the text byte for byte: its spacing is not normalised as
  // JSON, and its final line feed stays.
  EXPECT_EQ(kvclient::DecodeToString(Read("/ha/korvel/config")->Value).value(), text);
  // The printer adds a line feed of its own, so the output ends in two.
  EXPECT_EQ(RunGet({.Output = {.Decode = true, .ValuesOnly = true}}, {"/ha/korvel/config"}).out,
            text + "\n");

  // An empty value is stored empty; other keys are stored as they are.
  ASSERT_TRUE(Put(kBg, *kv_, {.Encode = true}, "/ha/korvel/empty", "").Ok());
  EXPECT_EQ(Read("/ha/korvel/empty")->Value, "");
  ASSERT_TRUE(Put(kBg, *kv_, {.Encode = true}, "/other", "text").Ok());
  EXPECT_EQ(Read("/other")->Value, "text");
}

TEST_F(KvtoolTest, PutGuard) {
  Seed("/k", "old");
  // Taken before the overwrite, which gives the key a new generation, so this number no longer
  // matches in the guarded put below.
  const uint64_t gen = Read("/k")->Generation;
  // Without a guard the value is replaced.
  ASSERT_TRUE(Put(kBg, *kv_, {}, "/k", "new").Ok());
  EXPECT_EQ(Read("/k")->Value, "new");
  StepResult stale = Put(kBg, *kv_, {.Generation = gen, .GenerationGiven = true}, "/k", "x");
  EXPECT_EQ(stale.Code, 2);
  EXPECT_TRUE(base::HasPrefix(stale.Text, "error in the kvstore backend: ")) << stale.Text;
  EXPECT_EQ(Read("/k")->Value, "new");
  // The refused put changed nothing; with the generation the key has now, the guard lets the next
  // one through.
  const uint64_t now = Read("/k")->Generation;
  EXPECT_TRUE(Put(kBg, *kv_, {.Generation = now, .GenerationGiven = true}, "/k", "y").Ok());
  EXPECT_EQ(Read("/k")->Value, "y");
}

TEST_F(KvtoolTest, DelKeysStopsAtFirstFailure) {
  Seed("/a", "1");
  Seed("/b", "2");
  Seed("/c", "3");
  kv_->Inject(Faulty::Op::Delete, {.err = base::New("boom"), .key = "/b"});
  // The empty key does not stop the run: Del goes on to /b, where the injected fault ends it, and
  // /c is never reached.
  Outcome o = RunDel({}, {"/a", "", "/b", "/c"});
  EXPECT_EQ(o.r.Code, 2);
  EXPECT_EQ(o.r.Text, "error in the kvstore backend: boom");
  EXPECT_FALSE(Read("/a"));  // deleted before the failure, stays deleted
  EXPECT_TRUE(Read("/b"));
  EXPECT_TRUE(Read("/c"));
  EXPECT_EQ(o.out, "");
}

TEST_F(KvtoolTest, DelPrefixAndDryRun) {
  Seed("/p/a", "1");
  Seed("/p/b", "2");
  Seed("/q", "3");
  // A dry run prints through the same path as Get and has to leave the items in place, which the
  // read of /p/a below checks.
  Outcome dry =
      RunDel({.Output = {.ValuesOnly = true, .Given = true}, .Prefix = "/p/", .DryRun = true}, {});
  EXPECT_TRUE(dry.r.Ok());
  EXPECT_EQ(dry.out, "1\n2\n");
  Outcome dryKeys =
      RunDel({.Output = {.ValuesOnly = true, .Given = true}, .DryRun = true}, {"/q", "/none"});
  EXPECT_EQ(dryKeys.out, "3\n");
  EXPECT_TRUE(Read("/p/a"));

  // The same prefix without DryRun: the items go, nothing is printed, and /q, outside the prefix,
  // stays.
  Outcome del = RunDel({.Prefix = "/p/"}, {});
  EXPECT_TRUE(del.r.Ok());
  EXPECT_EQ(del.out, "");
  EXPECT_FALSE(Read("/p/a"));
  EXPECT_FALSE(Read("/p/b"));
  EXPECT_TRUE(Read("/q"));
}

}  // namespace
}  // namespace korvel::kvtool
