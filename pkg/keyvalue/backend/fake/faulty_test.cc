/*
 * Tests the fault-injecting wrapper around a real in-memory client, so that calls which are let
 * through have effects to check. The first tests cover single calls: which ones fail, for how
 * long, and that a failed one leaves the wrapped store alone. The later ones cover watches: a Get
 * fault stops GetAndWatch, an injected error ends running watches but not later ones, and Close
 * returns although nobody reads.
 */
#include "pkg/keyvalue/backend/fake/faulty.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "pkg/keyvalue/backend/fake/client.h"

namespace korvel::keyvalue::fake {
namespace {

using namespace std::chrono_literals;
using Op = Faulty::Op;

const base::Context kBg = base::Background();

// Gives up after 20 seconds, records a failure and returns a default event, so a lost event does
// not hang the test.
KeyWatchEvent Next(const base::Chan<KeyWatchEvent>& ch) {
  auto [ctx, cancel] = base::WithTimeout(kBg, 20s);
  auto ev = ch.Recv(ctx);
  cancel();
  EXPECT_TRUE(ev.has_value()) << "no event";
  return ev.value_or(KeyWatchEvent{});
}

TEST(Faulty, FailsEachOperationOnCommand) {
  struct Case {
    Op op;
    std::function<base::Error(Faulty&)> call;
  };
  // Turns a result into its error, null on success, so that calls returning a value fit the same
  // table as those returning only an error.
  auto errOf = [](auto r) { return r ? base::Error() : r.error(); };
  const Case cases[] = {
      {Op::Get, [&](Faulty& f) { return errOf(f.Get(kBg, "/k")); }},
      {Op::Put, [](Faulty& f) { return f.Put(kBg, "/k", "v"); }},
      {Op::Delete, [](Faulty& f) { return f.Delete(kBg, "/k"); }},
      {Op::ClusterStatus, [&](Faulty& f) { return errOf(f.ClusterStatus(kBg)); }},
  };
  for (const auto& c : cases) {
    Faulty f(std::make_shared<Client>());
    auto cause = base::New("qel error 10: session expired");
    // Without skip and times the fault starts at once and lasts until healed, hence two failures
    // in a row below.
    f.Inject(c.op, {.err = NewRestartError(cause)});
    for (int i = 0; i < 2; ++i) {
      auto err = c.call(f);
      const auto* kv = base::As<Error>(err);
      ASSERT_NE(kv, nullptr) << static_cast<int>(c.op);
      EXPECT_TRUE(kv->NeedsRestart());
      EXPECT_EQ(kv->OriginalError(), cause);
    }
    f.Heal(c.op);
    EXPECT_FALSE(c.call(f));
    // Two failed calls and the one after Heal: failures count as calls.
    EXPECT_EQ(f.Calls(c.op), 3);
  }
}

TEST(Faulty, WindowAndKeyOfAFault) {
  auto inner = std::make_shared<Client>();
  Faulty f(inner);
  auto boom = base::New("boom");
  // The four calls on /b go: pass (skip), fail, fail, pass (the fault is used up). Those on /a
  // pass without touching the window.
  f.Inject(Op::Put, {.err = boom, .key = "/b", .skip = 1, .times = 2});
  std::vector<std::string> got;
  for (const char* k : {"/a", "/b", "/b", "/a", "/b", "/b"}) {
    got.push_back(f.Put(kBg, k, "v") == boom ? "fail" : "ok");
  }
  EXPECT_EQ(got, (std::vector<std::string>{"ok", "ok", "fail", "ok", "fail", "ok"}));
  // Failed calls never reach the wrapped store.
  EXPECT_EQ(inner->Get(kBg, "").value().Generation, 4u);
  EXPECT_EQ(f.Calls(Op::Put), 6);
}

TEST(Faulty, ConfigOverrideAndPassThrough) {
  auto inner = std::make_shared<Client>();
  inner->SetNode("00000000000000aa", "10.0.0.9");
  Faulty f(inner);
  EXPECT_TRUE(f.Config().Fake);
  // The override replaces the settings as a whole, so Fake is no longer set even though the
  // wrapped client still has it.
  f.SetConfig(config::Backend{.BelvarinKV = config::BelvarinKVConfig{.ClusterName = "c1"}});
  EXPECT_EQ(f.Config().ClusterId(), "c1");
  EXPECT_FALSE(f.Config().Fake);
  EXPECT_EQ(f.GetNodeId(), "00000000000000aa");
  EXPECT_EQ(f.GetNodeAddress(), "10.0.0.9");
  EXPECT_EQ(f.Inner(), inner);
}

TEST(Faulty, GetFaultFailsGetAndWatch) {
  Faulty f(std::make_shared<Client>());
  auto boom = base::New("boom");
  // The fault's key is the prefix exactly as passed to GetAndWatch; with times 1 it is gone after
  // the first failure.
  f.Inject(Op::Get, {.err = boom, .key = "/w/", .times = 1});
  auto w = f.NewWatcher(kBg);
  auto failed = w->GetAndWatch("/w/", {WithPrefix()});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), boom);
  auto healed = f.NewWatcher(kBg);
  EXPECT_TRUE(healed->GetAndWatch("/w/", {WithPrefix()}).has_value());
  // No Get was called directly: both GetAndWatch calls, failed and healed, count as one each.
  EXPECT_EQ(f.Calls(Op::Get), 2);
}

TEST(Faulty, WatchErrorEndsRunningWatches) {
  Faulty f(std::make_shared<Client>());
  ASSERT_FALSE(f.Put(kBg, "/w/a", "1"));
  auto w1 = f.NewWatcher(kBg);
  auto r = w1->GetAndWatch("/w/", {WithPrefix()});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Result.Kvs.size(), 1u);
  auto w2 = f.NewWatcher(kBg);
  auto ch2 = w2->Watch("/w/b");
  // Reaches both watches, w1 through its prefix and w2 by exact key. Only w1's event is read
  // before the error is injected.
  ASSERT_FALSE(f.Put(kBg, "/w/b", "2"));
  EXPECT_EQ(Next(r->Events).KV->Key, "/w/b");  // events before the fault pass through

  auto lost = base::New("watch stream lost");
  f.InjectWatchError(lost);
  for (const auto* ch : {&r->Events, &ch2}) {
    auto ev = Next(*ch);
    if (ev.Type == KeyPut) ev = Next(*ch);  // w2 may still hold its KeyPut
    EXPECT_EQ(ev.Type, WatchError);
    EXPECT_EQ(ev.Error, lost);
    EXPECT_FALSE(ev.KV);
  }
  // Would show up on both channels if either watch were still running.
  ASSERT_FALSE(f.Put(kBg, "/w/b", "3"));
  // The forwarders have ended: nothing follows a WatchError.
  w1->Close();
  w2->Close();
  EXPECT_FALSE(r->Events.TryRecv());
  EXPECT_FALSE(ch2.TryRecv());

  // A watch started afterwards is not affected.
  auto w3 = f.NewWatcher(kBg);
  // The error went only to watches registered at that moment, so this one starts clean.
  auto ch3 = w3->Watch("/w/c");
  ASSERT_FALSE(f.Put(kBg, "/w/c", "4"));
  EXPECT_EQ(Next(ch3).Type, KeyPut);

  // A fault for one watched key leaves the other watches running.
  auto w4 = f.NewWatcher(kBg);
  auto ch4 = w4->Watch("/w/d");
  // Equals w4's key but not w3's, so w3 must still deliver the next write of /w/c.
  f.InjectWatchError(lost, "/w/d");
  EXPECT_EQ(Next(ch4).Type, WatchError);
  ASSERT_FALSE(f.Put(kBg, "/w/c", "5"));
  EXPECT_EQ(Next(ch3).Type, KeyPut);
}

// 200 events are more than the wrapped and the forwarding channel hold together, so the forwarder
// is stuck sending. The writes must finish all the same, and Close must free the forwarder before
// joining it.
TEST(Faulty, CloseWithAnUnreadWatch) {
  Faulty f(std::make_shared<Client>());
  auto w = f.NewWatcher(kBg);
  w->Watch("/k");
  std::jthread writer([&] {
    for (int i = 0; i < 200; ++i) ASSERT_FALSE(f.Put(kBg, "/k", "v"));
  });
  writer.join();
  w->Close();
}

}  // namespace
}  // namespace korvel::keyvalue::fake
