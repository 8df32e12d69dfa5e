#include "marlox-core/qel_io/rpc/mds_client.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "marlox-core/qel_io/types/types.h"
#include "pkg/base/reaper.h"
#include "sim/socket_testing.h"
#include "sim/testing.h"

namespace korvel::qel_io::rpc {
namespace {

using namespace std::chrono_literals;
using sim::testing::Call;
using sim::testing::ClusterFixture;
using sim::testing::Node;

sim::Request Get(std::string key) {
  return sim::Request{sim::kGet, 0, 0, 0, {sim::WireItem{0, 0, 0, std::move(key), {}}}};
}

// A GET of the master key written straight into a fresh message.
std::shared_ptr<ClntReqMsg> NewGet(MDSClient& c) {
  std::string raw = sim::EncodeRequest(Get("_/cluster/master"));
  auto m = c.AllocMsg(sim::kMsgType, static_cast<uint32_t>(raw.size()));
  EXPECT_TRUE(m) << m.error().Text();
  // The first 24 bytes are the header and stay as the allocation left them; the payload behind
  // them is copied.
  std::memcpy((*m)->Body() + 24, raw.data() + 24, raw.size() - 24);
  return *m;
}

std::optional<uint32_t> Code(const base::Error& e) { return qelerr::CodeOf(e); }

// Checks at its end that every process, connection, client and message made since its
// start is gone.
struct LeakCheck {
  sim::Counters base = sim::GetCounters();
  ~LeakCheck() {
    sim::ResetHooksForTest();
    auto now = sim::GetCounters();
    EXPECT_EQ(now.messages, base.messages);
    EXPECT_EQ(now.connections, base.connections);
    EXPECT_EQ(now.clients, base.clients);
    EXPECT_EQ(now.processes, base.processes);
  }
};

class MDSClientTest : public ::testing::Test {
 protected:
  MDSClientTest() : fx("binding") {}
  LeakCheck leaks;
  ClusterFixture fx;
};

// The cases that hold on any transport, run on the engine in process and over the socket
// to a sim-mds child.
class TransportTest : public ::testing::TestWithParam<std::string> {
 protected:
  TransportTest() : name(fmt::format("transport-{}-{}", GetParam(), getpid())) {
    if (GetParam() == "socket") {
      mds = std::make_unique<sim::testing::MdsChild>(SIM_MDS_PATH, name,
                                                     sim::testing::FreshAddrs());
    } else {
      fx = std::make_unique<ClusterFixture>(name);
    }
  }
  base::Clock& Clock() { return fx ? fx->clock : base::SystemClock(); }
  void Put(const std::string& key, const std::string& value) {
    Node setup(name, Clock());
    sim::Request put{sim::kPut, 0, 0, 0, {sim::WireItem{0, 0, 0, key, value}}};
    ASSERT_EQ(Call(*setup.client, put).code, 0u) << key;
  }
  LeakCheck leaks;
  std::string name;
  std::unique_ptr<ClusterFixture> fx;
  std::unique_ptr<sim::testing::MdsChild> mds;
};

// Cancels a request that the cluster holds back, then shows that Close cannot finish until the
// request has completed and the reaper's task has released the message.
TEST_F(MDSClientTest, RequestAbandonedByItsContextIsReleasedAfterCompletion) {
  Node n(fx.name, fx.clock);
  fx.cluster->CloseGate();
  auto m = NewGet(*n.client);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::jthread canceller([&, cancel = cancel] {
    // Cancelling after the request is gated makes sure that it was really submitted and that the
    // hand-over path is taken.
    fx.cluster->BlockUntilGated(1);
    cancel();
  });
  EXPECT_TRUE(base::Is(n.client->SubmitMsg(ctx, m), base::Canceled));
  m->Release();  // the caller's own reference; the hand-over keeps the message
  EXPECT_EQ(n.client->InFlightForTest(), 1);
  std::atomic<bool> closed{false};
  // Read before the closer starts, so a count one higher shows that Close has posted its finish
  // job.
  uint64_t jobs = sim::JobsPostedForTest(n.Proc());
  std::jthread closer([&] {
    n.client->Close();
    closed = true;
  });
  sim::BlockUntilJobsForTest(n.Proc(), jobs + 1);  // the finish job ran or is queued
  EXPECT_FALSE(closed);
  // Lets the request complete, which wakes the reaper's task; its release gives back the last slot
  // and Close can go on.
  fx.cluster->OpenGate();
  closer.join();
  EXPECT_EQ(n.client->InFlightForTest(), 0);
}

// The plain path: the message is released before Close, so closedc_ is closed by Close itself and
// not by a release.
TEST_F(MDSClientTest, CloseWithNothingInFlightDoesNotWait) {
  Node n(fx.name, fx.clock);
  auto m = NewGet(*n.client);
  EXPECT_FALSE(n.client->SubmitMsg(base::Background(), m));
  auto resp = m->GetResponse();
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->Type(), sim::kMsgType);
  EXPECT_EQ(resp->PayloadSize(), resp->Size() - 24);
  m->Release();
  n.client->Close();
  EXPECT_EQ(n.client->InFlightForTest(), 0);
}

// The unreleased message m keeps Close waiting, so the library client still exists while the late
// calls are made. Unchanged counters show that both were refused before reaching the library.
TEST_F(MDSClientTest, AfterCloseBeganNothingReachesTheLibrary) {
  Node n(fx.name, fx.clock);
  auto m = NewGet(*n.client);
  uint64_t jobs = sim::JobsPostedForTest(n.Proc());
  std::jthread closer([&] { n.client->Close(); });
  sim::BlockUntilJobsForTest(n.Proc(), jobs + 1);  // closing is set before the finish job
  auto before = sim::GetCounters();
  auto again = n.client->AllocMsg(sim::kMsgType, 200);
  ASSERT_FALSE(again);
  EXPECT_EQ(Code(again.error()), 34u);
  EXPECT_EQ(Code(n.client->SubmitMsg(base::Background(), m)), 34u);
  EXPECT_EQ(sim::GetCounters().submitted, before.submitted);
  EXPECT_EQ(sim::GetCounters().messages, before.messages);
  m->Release();  // the last slot: Close may finish
  closer.join();
}

// Starts Close in the middle of AllocMsg. The slot is already counted then, so Close cannot close
// closedc_ itself; the failing allocation must do it through giveSlot, or Close would hang.
TEST_F(MDSClientTest, LastFailedAllocationClosesTheClient) {
  Node n(fx.name, fx.clock);
  std::jthread closer;
  uint64_t jobs = sim::JobsPostedForTest(n.Proc());
  sim::FailMsgAllocForTest(1);
  sim::SetAllocHookForTest([&] {
    // Cleared first, so that the hook runs for this allocation alone.
    sim::SetAllocHookForTest(nullptr);
    closer = std::jthread([&] { n.client->Close(); });
    // Waiting here works because AllocMsg calls the library without holding mu_, which Close needs
    // to set closing_.
    sim::BlockUntilJobsForTest(n.Proc(), jobs + 1);  // Close began while we allocate
  });
  auto m = n.client->AllocMsg(sim::kMsgType, 200);
  ASSERT_FALSE(m);
  EXPECT_EQ(Code(m.error()), 1u);
  closer.join();  // the failed allocation gave back the last slot
  EXPECT_EQ(n.client->InFlightForTest(), 0);
}

// Tries one byte below the smallest accepted size, 104, and one byte above the largest. The final
// count of zero shows that the failed allocations gave their slots back.
TEST_F(MDSClientTest, AllocationBoundsGiveCode1) {
  Node n(fx.name, fx.clock);
  for (uint32_t size : {103u, n.client->MaxMsgSize() + 1}) {
    auto m = n.client->AllocMsg(sim::kMsgType, size);
    ASSERT_FALSE(m);
    EXPECT_EQ(Code(m.error()), 1u) << size;
  }
  auto m = n.client->AllocMsg(sim::kMsgType, 104);
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)->Size(), 104u);
  EXPECT_EQ((*m)->Type(), sim::kMsgType);
  // The payload of a new message starts zeroed.
  for (size_t i = 24; i < 104; ++i) ASSERT_EQ((*m)->Body()[i], 0) << i;
  (*m)->Release();
  EXPECT_EQ(n.client->InFlightForTest(), 0);
}

// A single fault fails the first attempt and the resubmission succeeds. The tap records the two
// 64-bit words at offsets 8 and 16 of each sent request, to show that a resubmission does not
// reuse them.
TEST_F(MDSClientTest, RetriableCodesAreResubmittedAfterThePause) {
  Node n(fx.name, fx.clock);
  std::vector<std::pair<uint64_t, uint64_t>> xids;
  std::mutex mu;
  fx.cluster->SetWireTap([&](const std::string& raw) {
    std::lock_guard<std::mutex> l(mu);
    xids.emplace_back(sim::Load64(reinterpret_cast<const uint8_t*>(raw.data()) + 8),
                      sim::Load64(reinterpret_cast<const uint8_t*>(raw.data()) + 16));
  });
  for (uint32_t code : {9u, 40u}) {
    SCOPED_TRACE(code);
    // The failure carries a reply, which the next attempt must let go first.
    fx.cluster->AddFault(sim::Fault{.code = code, .with_reply = true, .count = 1});
    auto m = NewGet(*n.client);
    std::jthread submitter([&] { EXPECT_FALSE(n.client->SubmitMsg(base::Background(), m)); });
    // Waiting for the timer first matters: advancing the clock before the pause has begun would
    // leave the submitter waiting for another 300 ms.
    fx.clock.BlockUntilTimerAt(fx.clock.Now() + 300ms);
    fx.clock.Advance(300ms);
    submitter.join();
    EXPECT_FALSE(m->IsFailed());  // the earlier attempt's code was cleared
    EXPECT_FALSE(m->GetError());
    m->Release();
  }
  // Two codes with two attempts each make four sends: 0 and 1 belong to code 9, 2 and 3 to code
  // 40.
  ASSERT_EQ(xids.size(), 4u);
  EXPECT_NE(xids[0], xids[1]);
  EXPECT_NE(xids[2], xids[3]);
}

// The clock moves on after the finish job is posted, when closing_ is already set, so the
// submitter wakes to a closing client and gets 34 instead of sending again.
TEST_F(MDSClientTest, CloseDuringThePauseEndsTheRetryWith34) {
  Node n(fx.name, fx.clock);
  fx.cluster->AddFault(sim::Fault{.code = 9, .count = 1});
  auto m = NewGet(*n.client);
  std::jthread submitter(
      [&] { EXPECT_EQ(Code(n.client->SubmitMsg(base::Background(), m)), 34u); });
  fx.clock.BlockUntilTimerAt(fx.clock.Now() + 300ms);
  uint64_t jobs = sim::JobsPostedForTest(n.Proc());
  std::jthread closer([&] { n.client->Close(); });
  sim::BlockUntilJobsForTest(n.Proc(), jobs + 1);
  fx.clock.Advance(300ms);
  submitter.join();
  // The refused submit leaves the caller's reference in place; Close waits for this release.
  m->Release();
  closer.join();
}

// The clock is never advanced here, so the pause can end through the cancelled context alone.
TEST_F(MDSClientTest, ContextEndingDuringThePauseReturnsItsError) {
  Node n(fx.name, fx.clock);
  fx.cluster->AddFault(sim::Fault{.code = 40, .count = 1});
  auto m = NewGet(*n.client);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::jthread submitter([&, ctx = ctx] {
    EXPECT_TRUE(base::Is(n.client->SubmitMsg(ctx, m), base::Canceled));
  });
  fx.clock.BlockUntilTimerAt(fx.clock.Now() + 300ms);
  cancel();
  submitter.join();
  m->Release();
  EXPECT_EQ(n.client->InFlightForTest(), 0);
}

// Code 203 comes back at once, without a pause on the clock, and leaves the message failed and
// without a response. The second half covers a connection that is really lost instead of an
// injected code.
TEST_F(MDSClientTest, OtherCodesAndConnectionLossAreReturned) {
  Node n(fx.name, fx.clock);
  fx.cluster->AddFault(sim::Fault{.code = 203, .count = 1});
  auto m = NewGet(*n.client);
  base::Error e = n.client->SubmitMsg(base::Background(), m);
  EXPECT_EQ(Code(e), 203u);
  EXPECT_EQ(e.Text(), "qel error 203: generation mismatch");
  EXPECT_TRUE(m->IsFailed());
  EXPECT_FALSE(m->GetResponse());
  m->Release();
  // A held watch completes with 9 when its server dies, and is retried on the new leader.
  std::string raw = sim::EncodeRequest(sim::Request{
      sim::kWatch, 0, fx.cluster->Generation(), 0, {sim::WireItem{0, 0, 0, "k", "l"}}});
  auto w = n.client->AllocMsg(sim::kMsgType, static_cast<uint32_t>(raw.size()));
  ASSERT_TRUE(w);
  std::memcpy((*w)->Body() + 24, raw.data() + 24, raw.size() - 24);
  std::jthread watcher([&] { EXPECT_FALSE(n.client->SubmitMsg(base::Background(), *w)); });
  fx.cluster->BlockUntilHeld(1);
  fx.cluster->Kill(1);
  fx.clock.BlockUntilTimerAt(fx.clock.Now() + 300ms);
  EXPECT_EQ(fx.cluster->CompletionCodes().back(), 9u);
  // The new leader is set before the clock moves, so that the resubmitted watch finds it.
  fx.cluster->SetLeader(2);
  fx.clock.Advance(300ms);
  fx.cluster->BlockUntilHeld(1);
  // The key k/x lies in the watched range from k to l, so this put completes the watch.
  fx.cluster->Put("k/x", "1");
  watcher.join();
  (*w)->Release();
}

// The finish job completes the held watch with 34. The watcher has to release the message on its
// own thread, because Close blocks until that has happened.
TEST_F(MDSClientTest, CloseCompletesAHeldRequestWith34) {
  Node n(fx.name, fx.clock);
  std::string raw = sim::EncodeRequest(sim::Request{
      sim::kWatch, 0, fx.cluster->Generation(), 0, {sim::WireItem{0, 0, 0, "k", "l"}}});
  auto w = n.client->AllocMsg(sim::kMsgType, static_cast<uint32_t>(raw.size()));
  ASSERT_TRUE(w);
  std::memcpy((*w)->Body() + 24, raw.data() + 24, raw.size() - 24);
  std::jthread watcher([&] {
    EXPECT_EQ(Code(n.client->SubmitMsg(base::Background(), *w)), 34u);
    (*w)->Release();
  });
  fx.cluster->BlockUntilHeld(1);
  n.client->Close();
  watcher.join();
}

// An address exists once a first request has made the connection. Errors are 1000 plus the errno:
// 1107 carries 107, which is ENOTCONN on Linux, and a library result of -5 becomes 1005.
TEST_F(MDSClientTest, LocalAddress) {
  Node n(fx.name, fx.clock);
  auto before = n.client->GetLocalAddr();
  ASSERT_FALSE(before);
  EXPECT_EQ(Code(before.error()), 1107u);  // not connected yet
  EXPECT_EQ(before.error().Text(), "qel error 1107: system error");
  ASSERT_TRUE(Call(*n.client, Get("_/cluster/master")).code == 0);
  auto after = n.client->GetLocalAddr();
  ASSERT_TRUE(after) << after.error().Text();
  EXPECT_TRUE(after->starts_with("127.0.0.1:")) << *after;
  struct Case {
    const char* name;
    std::optional<std::string> addr;
    int rc;
    std::optional<int> state;
    std::string want;  // empty: an error with code 1000 + errno
    uint32_t code;
  };
  const Case cases[] = {
      {"v6", "[::1]:7000", 0, std::nullopt, "[::1]:7000", 0},
      {"library failure", std::nullopt, -5, std::nullopt, "", 1005},
      {"connecting", "10.0.0.1:1", 0, EpConnect, "10.0.0.1:1", 0},
      {"hold-down", std::nullopt, 0, EpHoldDown, "", 1107},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::SetLocalAddrForTest(c.addr, c.rc);
    // Cases that name no state run as EpWork, so the state forced by an earlier case does not
    // carry over.
    fx.cluster->ForceConnState(c.state ? c.state : std::optional<int>(EpWork));
    auto a = n.client->GetLocalAddr();
    if (c.want.empty()) {
      ASSERT_FALSE(a);
      EXPECT_EQ(Code(a.error()), c.code);
    } else {
      ASSERT_TRUE(a) << a.error().Text();
      EXPECT_EQ(*a, c.want);
    }
  }
  fx.cluster->ForceConnState(std::nullopt);
}

// The node is created without starting its loop, as a target has to be set before Start. The
// refused addresses lack a port, exceed the port limit of 65535 or are empty.
TEST_F(MDSClientTest, TargetAddresses) {
  Node n(fx.name, fx.clock, {}, false);
  struct Case {
    const char* addr;
    bool ok;
  };
  const Case cases[] = {{"127.0.0.1:7002", true}, {"[::1]:7002", true},  {"127.0.0.1", false},
                        {"[::1]", false},          {"host:99999", false}, {"", false}};
  for (const auto& c : cases) {
    base::Error e = n.client->SetTarget(c.addr);
    EXPECT_EQ(!e, c.ok) << c.addr;
    if (e) {
      EXPECT_EQ(e.Text(), "can't parse network address: -22") << c.addr;
    }
  }
}

TEST_F(MDSClientTest, UnknownClusterFailsAndFreesTheClient) {
  auto loop = event_loop::EvtLoop::New();
  auto eng = Engine::NewEngine(*loop, RoleTool);
  auto c = MDSClient::NewMDSClient(eng, "no-such-cluster", fx.clock);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "can't initialize MDS client: -2");
  EXPECT_EQ(sim::GetCounters().clients, leaks.base.clients);
  loop->Free();
}

TEST_F(MDSClientTest, FailedStartThenCloseLeavesNoThread) {
  sim::FailProcessAllocForTest(1);
  EXPECT_FALSE(event_loop::EvtLoop::New());
  sim::FailProcessStartForTest(1);
  Node n(fx.name, fx.clock, {}, false);
  EXPECT_FALSE(n.loop->Start("sim-test"));
  EXPECT_FALSE(n.loop->IsRunning());
  n.client->Close();  // finish and free run here: the loop never ran
  uint64_t jobs = sim::JobsPostedForTest(n.Proc());
  EXPECT_EQ(jobs, 0u);
  n.loop->Free();
  n.loop.reset();
  EXPECT_EQ(sim::GetCounters().connections, leaks.base.connections);
}

TEST_P(TransportTest, SubmittersRacingClose) {
  Node n(name, Clock());
  constexpr int kThreads = 8, kRequests = 50;
  std::atomic<int> ok{0}, refused{0};
  base::Chan<base::Unit> started(kThreads);
  {
    std::vector<std::jthread> ts;
    for (int t = 0; t < kThreads; ++t) {
      ts.emplace_back([&] {
        started.Send(base::Unit{});
        for (int i = 0; i < kRequests; ++i) {
          uint32_t code = Call(*n.client, Get("_/cluster/master")).code;
          if (code == 0) {
            ++ok;
          } else {
            EXPECT_EQ(code, 34u);
            ++refused;
          }
        }
      });
    }
    for (int t = 0; t < kThreads; ++t) started.Recv();
    n.client->Close();
  }
  EXPECT_EQ(ok + refused, kThreads * kRequests);
  EXPECT_EQ(n.client->InFlightForTest(), 0);
}

TEST_P(TransportTest, ManyConcurrentRequestsEachGetTheirOwnCompletion) {
  for (int i = 0; i < 20; ++i) Put(fmt::format("k/{}", i), std::to_string(i));
  Node n(name, Clock());
  std::vector<std::jthread> ts;
  for (int i = 0; i < 20; ++i) {
    ts.emplace_back([&, i] {
      for (int r = 0; r < 20; ++r) {
        auto a = Call(*n.client, Get(fmt::format("k/{}", i)));
        ASSERT_EQ(a.code, 0u);
        ASSERT_EQ(a.reply.items.size(), 1u);
        EXPECT_EQ(a.reply.items[0].value, std::to_string(i));
      }
    });
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, TransportTest, ::testing::Values("engine", "socket"),
                         [](const auto& info) { return info.param; });

// Ids print as 16 hex digits padded with zeros, so 4096 gives 0000000000001000. Files are read as
// hex too: 1000 with a newline loads as 0x1000.
TEST(HostId, TextAndLoading) {
  struct Case {
    uint64_t id;
    const char* text;
  };
  const Case cases[] = {{4096, "0000000000001000"},
                        {0, "0000000000000000"},
                        {0xfedcba9876543210, "fedcba9876543210"}};
  for (const auto& c : cases) EXPECT_EQ(types::NodeId{c.id}.String(), c.text);

  std::string path = ::testing::TempDir() + "host_id";
  std::ofstream(path) << "1000\n";
  types::NodeId id;
  EXPECT_TRUE(id.LoadHostIdFrom(path.c_str()));
  EXPECT_EQ(id.id, 0x1000u);
  sim::SetHostIdForTest(0xabc);
  EXPECT_TRUE(id.LoadHostId());
  EXPECT_EQ(id.String(), "0000000000000abc");
  sim::SetHostIdForTest(std::nullopt, -2);
  EXPECT_FALSE(id.LoadHostId());
  // No fixture destructor runs for this test, so it resets the hooks itself.
  sim::ResetHooksForTest();
  std::ofstream(path) << "not hex";
  EXPECT_FALSE(id.LoadHostIdFrom(path.c_str()));
}

}  // namespace
}  // namespace korvel::qel_io::rpc
