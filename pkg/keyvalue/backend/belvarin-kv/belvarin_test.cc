/*
 * Tests the client against a simulated cluster and checks the address and option conversions on
 * their own. The data operations run from a table in which each case is judged by its error, its
 * restart flag and the change in the request counter; the cases share one client and one store, so
 * their order matters. Further tests cover refused input, the content of failure records, and
 * identity and settings. The failed-start test makes New fail at successive stages and compares
 * counts of library objects and threads before and after.
 */
#include "pkg/keyvalue/backend/belvarin-kv/belvarin.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "pkg/keyvalue/backend/belvarin-kv/internal.h"
#include "pkg/keyvalue/backend/belvarin-kv/test_util.h"
#include "pkg/logging/capture.h"
#include "pkg/logging/component.h"

namespace korvel::keyvalue::belvarin_kv {
namespace {

// Sorted, so comparisons do not depend on the order in which the store returns the keys.
std::vector<std::string> Keys(const RangeResult& r) {
  std::vector<std::string> out;
  for (const auto& kv : r.Kvs) out.push_back(kv.Key);
  std::sort(out.begin(), out.end());
  return out;
}

class ClientTest : public BackendTest {};

TEST_F(ClientTest, DataOperations) {
  Belvarin& c = Open();
  const std::string notFound = QelText(8);
  struct Case {
    std::string name;
    std::function<base::Error(Belvarin&)> op;
    std::optional<uint32_t> code;  // the library code of the error; nullopt: success
    bool restart = false;
    std::string req;    // the counted request
    std::string count;  // its err label
  };
  // Builds an operation that reads and compares. The lambda captures copies because the parameters
  // are gone when the case runs. The TTL is compared for the first entry only, and an expected
  // empty result must also have generation 0.
  auto getExpect = [&](std::string key, KVOptions o, std::vector<std::string> keys,
                       base::Duration ttl = {}) {
    return [=, this](Belvarin& b) -> base::Error {
      auto r = b.Get(bg, key, o);
      if (!r) return r.error();
      auto got = Keys(*r);
      std::vector<std::string> want = keys;
      if (got != want) return base::Errorf("keys {}", fmt::join(got, ","));
      if (!r->Kvs.empty() && r->Kvs[0].TTL != ttl) return base::New("ttl");
      if (keys.empty() && r->Generation != 0) return base::New("generation");
      return nullptr;
    };
  };
  auto fault = [&](uint32_t code, std::function<base::Error(Belvarin&)> op) {
    return [=, this](Belvarin& b) {
      // Added when the case runs, not when the table is built, and limited to keys under /f, which
      // the other cases do not write.
      fx.cluster->AddFault(sim::Fault{.code = code, .key_prefix = "/f"});
      return op(b);
    };
  };
  auto put = [&](std::string key, KVOptions o = {}) {
    return [=, this](Belvarin& b) { return b.Put(bg, key, "v", o); };
  };
  // The keys probe the ends of prefix ranges: "ac" lies just past prefix "ab" and must stay out,
  // and a prefix of 0xff bytes has no last byte that could be raised to form an upper bound.
  fx.cluster->Put("ab", "1");
  fx.cluster->Put("ab1", "2");
  fx.cluster->Put("ac", "3");
  fx.cluster->Put("\xff\xff", "4");
  fx.cluster->Put("\xff\xff\x01", "5");
  fx.cluster->Put("/exists", "6");
  // Taken before any case writes. The case that compares against it has to stay ahead of the
  // writing ones, or the key sets differ.
  const std::vector<std::string> all = Keys(c.Get(bg, "", {WithPrefix()}).value());
  const Case cases[] = {
      {"get of a missing key", getExpect("/none", {}, {}), {}, false, "get", notFound},
      {"prefix ab", getExpect("ab", {WithPrefix()}, {"ab", "ab1"}), {}, false, "get", "ok"},
      {"prefix of 0xff bytes",
       getExpect("\xff\xff", {WithPrefix()}, {"\xff\xff", "\xff\xff\x01"}), {}, false, "get",
       "ok"},
      {"whole store has the status keys",
       [&](Belvarin& b) -> base::Error {
         // Six keys were put above, so more than six shows that the store's own status keys are
         // included.
         auto r = b.Get(bg, "", {WithPrefix()});
         return Keys(*r) == all && all.size() > 6 ? nullptr : base::New("keys");
       },
       {}, false, "get", "ok"},
      {"ttl 1.5s is 1s",
       [&](Belvarin& b) {
         // The put is counted under its own name, so the "get" counter still grows by exactly one.
         // The fraction of the 1500ms is dropped, not rounded up.
         if (auto e = b.Put(bg, "/t1", "v", {WithTTL(1500ms)})) return e;
         return getExpect("/t1", {}, {"/t1"}, 1s)(b);
       },
       {}, false, "get", "ok"},
      {"ttl 0.5s is none",
       [&](Belvarin& b) {
         // Half a second truncates to 0, which is read back as no TTL. This case watches the "put"
         // counter instead.
         if (auto e = b.Put(bg, "/t2", "v", {WithTTL(500ms)})) return e;
         return getExpect("/t2", {}, {"/t2"}, 0s)(b);
       },
       {}, false, "put", "ok"},
      {"create on an existing key", put("/exists", {WithCreate()}), 70, false, "put",
       QelText(70)},
      {"delete of a missing key", [&](Belvarin& b) { return b.Delete(bg, "/none"); }, 8, false,
       "delete", notFound},
      {"multiple put, create item ignores its generation",
       [&](Belvarin& b) {
         // Generation 99 matches nothing for the missing /m2; the put succeeds because WithCreate
         // replaces it with 1.
         return b.PutMultiple(bg, {KeyValue{.Key = "/m1", .Value = "a"},
                                   KeyValue{.Generation = 99, .Key = "/m2", .Value = "b",
                                            .Ops = {WithCreate()}},
                                   KeyValue{.Key = "/m3", .Value = "c"}});
       },
       {}, false, "put", "ok"},
      {"multiple delete", [&](Belvarin& b) {
         // Leaves /m2 as the only key under /m, which the end of the test relies on.
         return b.DeleteMultiple(bg, {KeyValue{.Key = "/m1"}, KeyValue{.Key = "/m3"}});
       }, {}, false, "delete", "ok"},
      {"code 4 restarts", fault(4, put("/f")), 4, true, "put", QelText(4)},
      {"code 10 restarts", fault(10, put("/f")), 10, true, "put", QelText(10)},
      {"code 12 restarts", fault(12, [&](Belvarin& b) { return b.Get(bg, "/f").error(); }), 12,
       true, "get", QelText(12)},
      {"code 200 restarts", fault(200, [&](Belvarin& b) { return b.Delete(bg, "/f"); }), 200,
       true, "delete", QelText(200)},
      {"code 203 is plain", fault(203, put("/f")), 203, false, "put", QelText(203)},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Earlier cases have already raised the same counter, so only the difference is meaningful.
    double before = RequestCount(tc.req, tc.count);
    base::Error e = tc.op(c);
    EXPECT_EQ(RequestCount(tc.req, tc.count) - before, 1);
    if (!tc.code) {
      EXPECT_FALSE(e) << e.Text();
      continue;
    }
    ASSERT_TRUE(e);
    // Code and text must survive classification: an error that asks for a restart still reads as
    // the library's.
    EXPECT_EQ(qel_io::qelerr::CodeOf(e), tc.code);
    EXPECT_EQ(e.Text(), QelText(*tc.code));
    // A null pointer means the error was passed on unchanged and counts as no restart, as for code
    // 203.
    const auto* kvErr = base::As<keyvalue::Error>(e);
    EXPECT_EQ(kvErr != nullptr && kvErr->NeedsRestart(), tc.restart);
  }
  auto m = c.Get(bg, "/m", {WithPrefix()}).value();
  EXPECT_EQ(Keys(m), std::vector<std::string>{"/m2"});
}

TEST_F(ClientTest, OperatorInputIsRefusedNotAborted) {
  Belvarin& c = Open();
  // Refused input returns before a request is made, so the counters must not move.
  double before = RequestCount("get", "ok") + RequestCount("put", "ok");
  EXPECT_EQ(c.Get(bg, "").error(), ErrEmptyKey);
  EXPECT_EQ(c.Put(bg, "", "v"), ErrEmptyKey);
  EXPECT_EQ(c.Delete(bg, ""), ErrEmptyKey);
  EXPECT_EQ(c.Delete(bg, "/a", {WithPrefix()}), ErrPrefixDelete);
  // With both faults present the prefix is reported, because Delete tests it first.
  EXPECT_EQ(c.Delete(bg, "", {WithPrefix()}), ErrPrefixDelete);
  EXPECT_EQ(RequestCount("get", "ok") + RequestCount("put", "ok"), before);
}

TEST_F(ClientTest, FailureRecordsCarryKeysAndParent) {
  Belvarin& c = Open();
  logging::CaptureForTest cap;
  // No key prefix, so it applies to any key; the count of 2 covers the single put and the multiple
  // put below.
  fx.cluster->AddFault(sim::Fault{.code = 203, .count = 2});
  int caller = 0;
  // Stands in for a calling component; its name has to show up as the parent in the record of the
  // first put.
  base::Context ctx = logging::NewChildContext(bg, logging::NewComponent("caller", &caller));
  EXPECT_TRUE(c.Put(ctx, "/a", "v"));
  EXPECT_TRUE(c.PutMultiple(bg, {KeyValue{.Key = "/x"}, KeyValue{.Key = "/y"}}));
  auto put = cap.Find("Put failed");
  ASSERT_EQ(put.size(), 1u);
  EXPECT_EQ(put[0].Find("key")->Text(), "/a");
  EXPECT_EQ(put[0].Find("error")->Text(), QelText(203));
  ASSERT_NE(put[0].Find("parent"), nullptr);
  EXPECT_EQ(put[0].Find("parent")->Text(), "caller");
  auto multi = cap.Find("Put multiple keys failed");
  ASSERT_EQ(multi.size(), 1u);
  // One record for the whole call, listing the keys in request order.
  EXPECT_EQ(multi[0].Find("keys")->get(), logging::Value(logging::Value::Strings{"/x", "/y"}).get());
}

TEST_F(ClientTest, IdentityAddressAndSettings) {
  Belvarin& c = Open(Cfg(std::nullopt));
  // The host id printed as 16 hexadecimal digits: 26 is 0x1a.
  EXPECT_EQ(c.GetNodeId(), "000000000000001a");
  // An unset delay gives the default of 20 seconds; 0 on the next line gives the plain membership,
  // which has no grace period.
  EXPECT_EQ(c.GracePeriodForTest(), base::Duration(20s));
  EXPECT_EQ(Open(Cfg(0)).GracePeriodForTest(), std::nullopt);
  // The default is applied in New without being written back, so Config still shows the delay as
  // unset.
  EXPECT_EQ(c.Config().BelvarinKV, Cfg(std::nullopt));

  struct Case {
    std::optional<std::string> addr;
    int rc;
    std::string want;
    size_t records;
  };
  const Case cases[] = {
      {"[fe80::1]:7780", 0, "fe80::1", 0},
      {"10.0.0.5:7780", 0, "10.0.0.5", 0},
      {std::nullopt, 5, "", 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.addr.value_or("failure"));
    // A new capture per case, so that records of one case are not counted in the next.
    logging::CaptureForTest cap;
    sim::SetLocalAddrForTest(tc.addr, tc.rc);
    EXPECT_EQ(c.GetNodeAddress(), tc.want);
    EXPECT_EQ(cap.Find("failed to obtain node address").size(), tc.records);
  }
}

// Linux lists one directory per thread of the process here.
size_t Threads() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST_F(ClientTest, FailedStartReleasesEverything) {
  CloseNow(Open());  // the process-wide pieces (log bridge) are up from here on
  // An empty text means the error's text is not compared. An empty record is looked up as a blank
  // message, which start logs for some failures, except in the delay case.
  struct Case {
    std::string name;
    std::function<void(config::BelvarinKVConfig&)> arrange;
    std::string text;    // the error
    std::string record;  // the error record's message
  };
  const Case cases[] = {
      {"host id", [](auto&) { sim::SetHostIdForTest(std::nullopt, 5); },
       "belvarin backend: failed to load node identifier", "failed to load node identifier"},
      {"process allocation", [](auto&) { sim::FailProcessAllocForTest(1); },
       "failed to create event loop", ""},
      {"unknown cluster", [](auto& cfg) { cfg.ClusterName = "absent"; },
       "can't initialize MDS client: -2", "failed to create new RPC engine"},
      {"bad endpoint", [](auto& cfg) { cfg.Endpoint = "no port"; }, "", "failed to set target MDS"},
      {"start", [](auto&) { sim::FailProcessStartForTest(1); }, "failed to start the event loop",
       ""},
      {"delay start",
       [this](auto& cfg) {
         // Must not be 0, otherwise no delay is built and start has nothing that could fail at
         // this stage.
         cfg.MasterChangeEventDelay = 5;
         fx.cluster->AddFault(sim::Fault{.code = 2, .key_prefix = "_/cluster", .count = -1});
       },
       QelText(2), ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    sim::Counters before = sim::GetCounters();
    size_t threads = Threads();
    logging::CaptureForTest cap;
    config::BelvarinKVConfig cfg = Cfg();
    tc.arrange(cfg);
    auto r = New(bg, cfg, fx.clock);
    ASSERT_FALSE(r);
    if (!tc.text.empty()) {
      EXPECT_EQ(r.error().Text(), tc.text);
    }
    if (!tc.record.empty() || tc.name != "delay start") {
      auto recs = cap.Find(tc.record);
      ASSERT_FALSE(recs.empty());
      EXPECT_EQ(recs[0].level, logging::Level::Error);
    }
    sim::Counters after = sim::GetCounters();
    EXPECT_EQ(after.processes, before.processes);
    EXPECT_EQ(after.clients, before.clients);
    EXPECT_EQ(after.connections, before.connections);
    // Matters most for the delay case, where the loop was already running and has to be stopped
    // and waited for.
    EXPECT_EQ(Threads(), threads);
    sim::ResetHooksForTest();
    // The first case removes the host id; without one, each later New would fail there and not
    // reach its own stage.
    sim::SetHostIdForTest(26);
    fx.cluster = nullptr;  // a fresh cluster drops the faults
    fx.cluster = [&] {
      sim::Options o;
      o.name = fx.name;
      o.servers = {{1, 0xa1, "127.0.0.1:7001", true}, {2, 0xa2, "127.0.0.1:7002", true},
                   {3, 0xa3, "127.0.0.1:7003", true}};
      o.leader = 1;
      o.clock = &fx.clock;
      o.status_ttl = 24h;
      return sim::Cluster::Create(o);
    }();
  }
}

// The empty results cover no colon at all, several colons without brackets, and an opening bracket
// without "]:".
TEST(Convert, HostOfAddress) {
  const std::pair<std::string, std::string> cases[] = {
      {"[fe80::1]:7780", "fe80::1"}, {"10.0.0.5:80", "10.0.0.5"}, {"no-port", ""},
      {"fe80::1", ""}, {"[fe80::1", ""}};
  for (const auto& [in, want] : cases) EXPECT_EQ(hostOf(in), want) << in;
}

TEST(Convert, OptionsInOrder) {
  // The request for the whole store starts at a single zero byte, since the empty key itself is
  // not sent.
  EXPECT_EQ(convertGetOptions("", {WithPrefix()}).key, std::string(1, '\0'));
  EXPECT_EQ(convertGetOptions("ab", {WithPrefix()}).key, "ab");
  EXPECT_EQ(convertAppliedOptions(KVOperation{}).size(), 0u);
  KVOperation all{.Prefix = true, .StorageGeneration = 0, .ItemGeneration = 3, .TTL = 1500ms,
                  .ExpireOnMasterChange = true};
  kvstore::opCtx c;
  // Operation and key are set before the options are applied, as the prefix option works out the
  // range end from the key: "ab" gives "ac", its last byte raised by one.
  c.op = kvstore::OpGetRange;
  c.key = "ab";
  for (auto& o : convertAppliedOptions(all)) o(c);
  EXPECT_EQ(c.val, "ac");
  EXPECT_EQ(c.itemGen, 3u);
  // 1500ms becomes 1, whole seconds with the rest dropped.
  EXPECT_EQ(c.ttl, 1u);
  EXPECT_EQ(c.itemFlags, kvstore::ItemFlagExpireOnMasterChange);
}

}  // namespace
}  // namespace korvel::keyvalue::belvarin_kv
