// The socket transport against a sim-mds child on loopback: requests, a killed server, a
// restarted sim-mds, a stopped one, bad frames, and several clients while a server dies.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <latch>
#include <random>
#include <sstream>
#include <thread>

#include "pkg/base/process.h"
#include "sim/frame.h"
#include "sim/socket_client.h"
#include "sim/socket_testing.h"
#include "sim/testing.h"

namespace korvel::sim {
namespace {

using testing::Call;
using testing::FreshAddrs;
using testing::Node;
using testing::ReadLine;

// The sim-mds built with this test.
struct Mds : testing::MdsChild {
  Mds(std::string name, std::vector<std::string> addrs)
      : MdsChild(SIM_MDS_PATH, std::move(name), std::move(addrs)) {}
};

// The item's ttl and flags stay zero. For kRange and kWatch the value carries the end of the key
// range, so One(kRange, "a", "z") asks for the keys from "a" up to "z".
Request One(uint32_t op, std::string key, std::string value = {}, uint64_t gen = 0) {
  Request r;
  r.op = op;
  r.items.push_back(WireItem{gen, 0, 0, std::move(key), std::move(value)});
  return r;
}

class SocketTest : public ::testing::Test {
 protected:
  SocketTest() {
    // Set before the test body makes any client, since a connection takes its timing when it is
    // made. The limit of 600 ms leaves room for several 100 ms pings, so one late answer does not
    // cut a connection.
    SetSocketTimingForTest(std::chrono::milliseconds(100), std::chrono::milliseconds(600));
  }
  ~SocketTest() override { UnregisterServersForTest(name_); }
  // The running test's name serves as cluster name and control file name, which keeps the tests'
  // registrations and sockets apart.
  std::string name_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
};

TEST_F(SocketTest, RequestsOverTheSocket) {
  Mds mds(name_, FreshAddrs());
  Node n(name_, base::SystemClock());
  struct Case {
    Request req;
    uint32_t code;
    std::vector<std::string> values;  // of the reply's items
  };
  Request range = One(kRange, "a", "z");
  // The order matters, as the cases share one cluster: the range sees both puts, and the last get
  // finds "a" deleted and yields 8.
  const Case cases[] = {
      {One(kPut, "a", "1"), 0, {}},
      {One(kPut, "b", "2"), 0, {}},
      {One(kGet, "a"), 0, {"1"}},
      {range, 0, {"1", "2"}},
      {One(kDelete, "a"), 0, {}},
      {One(kGet, "a"), 8, {}},
  };
  for (const auto& c : cases) {
    auto a = Call(*n.client, c.req);
    EXPECT_EQ(a.code, c.code) << "op " << c.req.op << " key " << c.req.items[0].key;
    std::vector<std::string> got;
    for (const auto& it : a.reply.items) got.push_back(it.value);
    // Values are compared for successful gets and ranges alone; puts and deletes are judged by
    // their code.
    if (c.code == 0 && c.req.op != kPut && c.req.op != kDelete) {
      EXPECT_EQ(got, c.values) << "op " << c.req.op;
    }
  }
  // The local address is the socket's: a loopback host and a port of the kernel's.
  auto local = n.client->GetLocalAddr();
  ASSERT_TRUE(local.has_value());
  EXPECT_TRUE(local->starts_with("127.")) << *local;
  EXPECT_NE(local->substr(local->rfind(':')), ":0");
}

// The client is unpinned and dials in address order, so it sits on server 1 when that one is
// killed and has to move on to another.
TEST_F(SocketTest, KilledServerCutsItsClientsWhoReconnect) {
  Mds mds(name_, FreshAddrs());
  Node n(name_, base::SystemClock());
  ASSERT_EQ(Call(*n.client, One(kPut, "k", "1")).code, 0u);
  auto before = n.client->GetLocalAddr();
  EXPECT_EQ(mds.Control("kill 1"), "ok");
  EXPECT_EQ(mds.Control("set-leader 2"), "ok");
  // The request in flight as the cut arrives may fail with 9; the next one is served.
  uint32_t first = Call(*n.client, One(kGet, "k")).code;
  EXPECT_TRUE(first == 0 || first == 9) << first;
  auto a = Call(*n.client, One(kGet, "k"));
  EXPECT_EQ(a.code, 0u);
  ASSERT_EQ(a.reply.items.size(), 1u);
  EXPECT_EQ(a.reply.items[0].value, "1");
  // A different local address shows that the answer came over a new connection and not the old
  // one.
  EXPECT_NE(n.client->GetLocalAddr(), before);
}

TEST_F(SocketTest, RestartedServerFailsRequestsWithRestartCode) {
  auto mds = std::make_unique<Mds>(name_, FreshAddrs());
  // Copied before the child goes away. These are the real ports, so the second child listens
  // exactly where the old client will dial again.
  std::vector<std::string> addrs = mds->Addrs();
  Node n(name_, base::SystemClock());
  ASSERT_EQ(Call(*n.client, One(kPut, "k", "1")).code, 0u);
  // The first child must have exited before the second starts, because both use the same ports and
  // the same control path.
  mds.reset();
  Mds again(name_, addrs);
  // A lost connection (9) is retried by the binding; the restart code is not.
  EXPECT_EQ(Call(*n.client, One(kGet, "k")).code, 200u);
  // Asked twice because the state lasts: once the client has seen another instance, reconnecting
  // does not bring it back.
  EXPECT_EQ(Call(*n.client, One(kGet, "k")).code, 200u);
  // A new client knows nothing older: it is served.
  Node fresh(name_, base::SystemClock());
  EXPECT_EQ(Call(*fresh.client, One(kPut, "k", "2")).code, 0u);
}

TEST_F(SocketTest, SilentServerFailsRequestsAndIsDialledAgain) {
  Mds mds(name_, FreshAddrs());
  Node n(name_, base::SystemClock());
  ASSERT_EQ(Call(*n.client, One(kPut, "k", "1")).code, 0u);
  // A stopped process keeps its sockets open, so the client sees no end or reset and can notice
  // only the missing answers. All three servers live in this process, so none is left to turn to.
  mds.Signal(SIGSTOP);
  // The silent connection is given up (9, which the binding retries until the caller's
  // deadline) rather than waited on.
  {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(2));
    // Call gives ~0u when the error carries no engine code, as here when the context ends first.
    // Two seconds exceed the 600 ms silence limit, so the connection is given up before the
    // deadline.
    EXPECT_EQ(Call(*n.client, One(kGet, "k"), ctx).code, ~0u);
    cancel();
  }
  // Needed for the teardown too: a stopped process does not act on SIGTERM until it is continued,
  // and Stop waits for its exit.
  mds.Signal(SIGCONT);
  EXPECT_EQ(Call(*n.client, One(kGet, "k")).code, 0u);
}

TEST_F(SocketTest, BadFrameClosesOnlyItsConnection) {
  Mds mds(name_, FreshAddrs());
  Node n(name_, base::SystemClock());
  struct Case {
    const char* what;
    uint32_t len, type;
  };
  // Each length is wrong in its own way: 31 is one below the smallest frame, while 64 would do for
  // a frame but not for the 104-byte message part.
  const Case cases[] = {
      {"len zero", 0, kMsgType},
      {"len below the smallest frame", 31, kPingType},
      {"message shorter than its header", 64, kMsgType},
      {"len above the maximum", kMaxFrame + 1, kMsgType},
      {"len of 4 GiB", 0xffffffffu, kMsgType},
  };
  const std::string& addr = mds.Addrs()[0];
  for (const auto& c : cases) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
    inet_pton(AF_INET, addr.substr(0, addr.rfind(':')).c_str(), &a.sin_addr);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    // Turns a server that fails to close into a failed read after five seconds instead of a
    // hanging test.
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    std::string hello = ControlFrame(kHelloType, 0), greeting;
    ASSERT_TRUE(WriteAll(fd, hello.data(), hello.size()));
    // The greeting has to be read off first; otherwise its bytes would satisfy the one-byte read
    // below and hide whether the server closed.
    ASSERT_TRUE(ReadFrame(fd, kControlFrame, greeting)) << c.what;
    // Sends 32 to 64 bytes whatever the length claims: 0 and 31 give 32, 4 GiB gives 64. For the
    // oversized claims the server must decide from the header, as the rest never comes.
    std::string bad(std::max<uint32_t>(std::min<uint32_t>(c.len, 64), 32), '\0');
    Store32(bad, 0, c.len);
    Store32(bad, 4, c.type);
    ASSERT_TRUE(WriteAll(fd, bad.data(), bad.size()));
    char ch;
    // Closed with the rest of the frame unread: an end or a reset, never the timeout.
    ssize_t r = read(fd, &ch, 1);
    EXPECT_TRUE(r == 0 || (r < 0 && errno == ECONNRESET)) << c.what << ": " << r;
    close(fd);
    // The other client's connection must still work after each bad frame.
    EXPECT_EQ(Call(*n.client, One(kPut, "k", c.what)).code, 0u) << c.what;
  }
}

TEST_F(SocketTest, SeveralClientsWhileTheirServerIsKilled) {
  Mds mds(name_, FreshAddrs());
  constexpr int kClients = 4, kRounds = 20;
  std::vector<std::unique_ptr<Node>> nodes;
  for (int i = 0; i < kClients; ++i) {
    nodes.push_back(std::make_unique<Node>(name_, base::SystemClock()));
    // This first put makes every client connect before the kill, so the cut hits live connections.
    ASSERT_EQ(Call(*nodes.back()->client, One(kPut, "k" + std::to_string(i), "0")).code, 0u);
  }
  // The extra count is for the main thread, which sends the kill only once every worker is
  // running. The workers count down without waiting and start their puts at once.
  std::latch started(kClients + 1);
  std::vector<std::vector<uint32_t>> codes(kClients);
  {
    // The threads are joined at the end of this block, before codes is read. Each writes only its
    // own inner vector, and the outer one is never resized, so no lock is needed.
    std::vector<std::jthread> ts;
    for (int i = 0; i < kClients; ++i) {
      ts.emplace_back([&, i] {
        started.count_down();
        for (int r = 0; r < kRounds; ++r) {
          codes[i].push_back(
              Call(*nodes[i]->client, One(kPut, "k" + std::to_string(i), std::to_string(r)))
                  .code);
        }
      });
    }
    started.arrive_and_wait();
    EXPECT_EQ(mds.Control("kill 1"), "ok");
    EXPECT_EQ(mds.Control("set-leader 2"), "ok");
  }
  for (int i = 0; i < kClients; ++i) {
    // A put caught by the cut may end with 9; any other failure code is an error.
    for (uint32_t c : codes[i]) EXPECT_TRUE(c == 0 || c == 9) << "client " << i << ": " << c;
    // Served again after the cut.
    EXPECT_EQ(Call(*nodes[i]->client, One(kGet, "k" + std::to_string(i))).code, 0u);
  }
}

TEST_F(SocketTest, ControlChecksEveryRequest) {
  Mds mds(name_, FreshAddrs());
  struct Case {
    std::string line, answer;
  };
  const Case cases[] = {
      {"kill 9", "error: bad server id \"9\""},
      {"kill x", "error: bad server id \"x\""},
      {"kill", "error: bad server id \"\""},
      {"revive 1 2", "error: bad server id \"1\""},
      {"reboot 1", "error: unknown request \"reboot\""},
      {"set-leader 3", "ok"},
      {"fault", "error: bad fault verb \"\" (add or clear)"},
      {"fault add", "error: fault add: needs one of drop and code"},
      {"fault add --drop", "error: fault add: unknown argument \"--drop\""},
      {"fault add code 2147483648", "error: fault add: bad code \"2147483648\""},
      {"fault add drop key a\"b", "error: fault add: bad key \"a\"b\""},
      {"fault add drop client 127.0.0.1:x", "error: fault add: bad client \"127.0.0.1:x\""},
      {"fault clear 1", "error: fault clear: no fault \"1\""},
      {"fault add drop op WATCH count 1", "ok 1"},
      {"fault clear 1", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(mds.Control(c.line), c.answer) << c.line;
  EXPECT_EQ(mds.Control("status").substr(0, 13), "ok leader 3 g");
}

}  // namespace
}  // namespace korvel::sim

namespace korvel::sim {
namespace {

struct CtlRun {
  // Stays -1 when the command could not be started or waited for, which matches no expected code.
  int code = -1;
  std::string out;  // standard output, then standard error
};

// Both output streams share one pipe, which is drained before Wait so that a child with much to
// say cannot block on a full pipe.
CtlRun RunCtl(std::vector<std::string> args) {
  args.insert(args.begin(), SIM_CTL_PATH);
  int p[2];
  EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
  auto proc = base::Process::Start(base::Background(),
                                   base::Command{SIM_CTL_PATH, args, {}, -1, p[1], p[1]});
  close(p[1]);
  CtlRun r;
  if (!proc) {
    close(p[0]);
    return r;
  }
  // A blank line ends the loop just as the end of the pipe does, so out holds the lines before the
  // first blank one.
  for (std::string line = ReadLine(p[0]); !line.empty(); line = ReadLine(p[0])) {
    r.out += line + "\n";
  }
  close(p[0]);
  auto st = (*proc)->Wait();
  if (st) r.code = st->ExitCode();
  return r;
}

TEST_F(SocketTest, ControlCommandAndItsErrors) {
  Mds mds(name_, FreshAddrs());
  const std::string ctl = mds.ControlPath();
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;  // a prefix of the output
  };
  const Case cases[] = {
      {{"--control", ctl, "set-leader", "2"}, 0, ""},
      {{"--control", ctl, "status"}, 0, "leader 2 generation "},
      {{"--control", ctl, "status", "--json"}, 0, "{\"leader\":2,\"generation\":"},
      {{"--control", ctl, "rewrite-master"}, 0, ""},
      {{"--control", ctl, "compact", "1"}, 0, ""},
      {{"--control", ctl, "kill", "3"}, 0, ""},
      {{"--control", ctl, "revive", "3"}, 0, ""},
      {{"--control", ctl, "kill", "7"}, 1, "sim-ctl: error: bad server id \"7\""},
      {{"--control", ctl, "kill", "-1"}, 1, "sim-ctl: kill: bad ID \"-1\""},
      {{"--control", ctl, "kill"}, 1, "sim-ctl: kill: needs one ID"},
      {{"--control", ctl, "compact", "g"}, 1, "sim-ctl: compact: bad GEN \"g\""},
      {{"--control", ctl, "compact", "0"}, 1, "sim-ctl: error: bad generation \"0\""},
      {{"--control", ctl, "status", "-x"}, 1, "sim-ctl: status: unexpected argument \"-x\""},
      {{"--control", ctl, "reboot"}, 1, "sim-ctl: unknown command \"reboot\""},
      {{"--control", ctl + ".none", "status"}, 1, "sim-ctl: --control: cannot connect to "},
      {{"status"}, 1, "sim-ctl: usage: "},
      {{"--control", ctl, "heartbeat", "keep", "n1", "c1"}, 0, ""},
      {{"--control", ctl, "heartbeat", "pause", "n1", "c1"}, 1,
       "sim-ctl: heartbeat: bad verb \"pause\""},
      {{"--control", ctl, "heartbeat", "stop", "n1"}, 1, "sim-ctl: heartbeat: needs NODE"},
      {{"--control", ctl, "heartbeat", "stop", "n/1", "c1"}, 1,
       "sim-ctl: error: bad heartbeat node \"n/1\""},
      {{"--control", ctl, "fault", "add", "--code", "9", "--op", "GET", "--key", "/k",
        "--count", "2"}, 0, "1\n"},
      {{"--control", ctl, "fault", "add", "--drop", "--client", "[::1]:7"}, 0, "2\n"},
      {{"--control", ctl, "fault", "add", "--op", "get"}, 1,
       "sim-ctl: fault add: needs one of --drop and --code"},
      {{"--control", ctl, "fault", "add", "--drop", "--code", "9"}, 1,
       "sim-ctl: fault add: needs one of --drop and --code"},
      {{"--control", ctl, "fault", "add", "--code", "x"}, 1, "sim-ctl: fault add: bad --code \"x\""},
      {{"--control", ctl, "fault", "add", "--drop", "--op", "scan"}, 1,
       "sim-ctl: fault add: bad --op \"scan\""},
      {{"--control", ctl, "fault", "add", "--drop", "--client", "10.0.0"}, 1,
       "sim-ctl: fault add: bad --client \"10.0.0\""},
      {{"--control", ctl, "fault", "add", "--drop", "--count", "0"}, 1,
       "sim-ctl: fault add: bad --count \"0\""},
      {{"--control", ctl, "fault", "add", "--drop", "--key"}, 1,
       "sim-ctl: fault add: --key needs a value"},
      {{"--control", ctl, "fault", "add", "--drop", "--drop"}, 1,
       "sim-ctl: fault add: --drop given twice"},
      {{"--control", ctl, "fault", "add", "--drop", "client"}, 1,
       "sim-ctl: fault add: unknown argument \"client\""},
      {{"--control", ctl, "fault", "clear", "x"}, 1, "sim-ctl: fault clear: bad ID \"x\""},
      {{"--control", ctl, "fault", "clear", "9"}, 1,
       "sim-ctl: error: fault clear: no fault \"9\""},
      {{"--control", ctl, "fault", "reset"}, 1, "sim-ctl: fault: bad verb \"reset\""},
  };
  for (const auto& c : cases) {
    auto r = RunCtl(c.args);
    std::string shown = c.args.size() > 2 ? c.args[2] : c.args[0];
    EXPECT_EQ(r.code, c.code) << shown << ": " << r.out;
    EXPECT_TRUE(r.out.starts_with(c.out)) << shown << ": " << r.out;
  }
  // Server 3 is up again after its kill and revival; the rules added are listed.
  std::string status = RunCtl({"--control", ctl, "status"}).out;
  EXPECT_NE(status.find("server 3 " + mds.Addrs()[2] + " up"), std::string::npos) << status;
  EXPECT_NE(status.find(" fault 1 code 9 op get key /k count 2 fault 2 drop client [::1]:7\n"),
            std::string::npos)
      << status;
  EXPECT_NE(RunCtl({"--control", ctl, "status", "--json"})
                .out.find(R"("faults":[{"id":1,"drop":false,"code":9,"op":"get","key":"/k",)"
                          R"("client":"","count":2},{"id":2,"drop":true,)"),
            std::string::npos);
  EXPECT_EQ(RunCtl({"--control", ctl, "fault", "clear"}).code, 0);
  EXPECT_EQ(RunCtl({"--control", ctl, "status"}).out.find(" fault "), std::string::npos);
}

}  // namespace
}  // namespace korvel::sim

namespace korvel::sim {
namespace {

TEST_F(SocketTest, DropRuleCutsOneClientOffUntilCleared) {
  Mds mds(name_, FreshAddrs());
  // Two clients dialling from hosts of their own, as two nodes would.
  const std::string& addr = mds.Addrs()[0];
  std::string tail = addr.substr(6, addr.rfind(':') - 6);  // after "127.0."
  const std::string cut_host = "127.1." + tail, kept_host = "127.2." + tail;
  RegisterServersForTest(name_ + "-cut", mds.Addrs(), cut_host);
  RegisterServersForTest(name_ + "-kept", mds.Addrs(), kept_host);
  {
    Node cut(name_ + "-cut", base::SystemClock()), kept(name_ + "-kept", base::SystemClock());
    ASSERT_EQ(Call(*cut.client, One(kPut, "k", "1")).code, 0u);
    ASSERT_TRUE(cut.client->GetLocalAddr().value_or("").starts_with(cut_host + ":"));
    EXPECT_EQ(mds.Control("fault add drop client " + cut_host), "ok 1");
    // Unanswered, pings too, and redials are refused: only the caller's deadline ends it.
    {
      auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(1));
      EXPECT_EQ(Call(*cut.client, One(kGet, "k"), ctx).code, ~0u);
      cancel();
    }
    auto a = Call(*kept.client, One(kGet, "k"));
    EXPECT_EQ(a.code, 0u);
    EXPECT_NE(mds.Control("status").find(" fault 1 drop client " + cut_host), std::string::npos);
    EXPECT_EQ(mds.Control("fault clear"), "ok");
    a = Call(*cut.client, One(kGet, "k"));
    EXPECT_EQ(a.code, 0u);
    ASSERT_EQ(a.reply.items.size(), 1u);
    EXPECT_EQ(a.reply.items[0].value, "1");
    // With a count the rule swallows that many requests on a live connection, then ends.
    EXPECT_EQ(mds.Control("fault add drop client " + cut_host + " count 1"), "ok 2");
    {
      auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(300));
      EXPECT_EQ(Call(*cut.client, One(kGet, "k"), ctx).code, ~0u);
      cancel();
    }
    EXPECT_EQ(Call(*cut.client, One(kGet, "k")).code, 0u);
    EXPECT_EQ(mds.Control("status").find(" fault "), std::string::npos);
  }
  UnregisterServersForTest(name_ + "-cut");
  UnregisterServersForTest(name_ + "-kept");
}

TEST_F(SocketTest, ServesOnIpv6Loopback) {
  {
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    if (fd >= 0) close(fd);
    if (!ok) GTEST_SKIP() << "no IPv6 loopback here";
  }
  Mds mds(name_, {"[::1]:0", "[::1]:0", "[::1]:0"});
  ASSERT_TRUE(mds.Addrs()[0].starts_with("[::1]:")) << mds.Addrs()[0];
  Node n(name_, base::SystemClock());
  EXPECT_EQ(Call(*n.client, One(kPut, "k", "1")).code, 0u);
  EXPECT_TRUE(n.client->GetLocalAddr().value_or("").starts_with("[::1]:"));
  EXPECT_EQ(mds.Control("fault add drop client ::1 op get count 1"), "ok 1");
  EXPECT_NE(mds.Control("status").find(" fault 1 drop op get client ::1 count 1"),
            std::string::npos);
}

TEST_F(SocketTest, KeptHeartbeatExpiresWhenStoppedAndIsGoneWhenDeleted) {
  Mds mds(name_, FreshAddrs());
  Node n(name_, base::SystemClock());
  const std::string lost = "/ha/client/n1/c1/heartbeat", gone = "/ha/client/n2/c2/heartbeat";
  EXPECT_EQ(mds.Control("heartbeat keep n1 c1"), "ok");
  EXPECT_EQ(mds.Control("heartbeat keep n2 c2"), "ok");
  auto kept = Call(*n.client, One(kGet, lost));
  ASSERT_EQ(kept.code, 0u);
  ASSERT_EQ(kept.reply.items.size(), 1u);
  // The time-to-live is the 1 given to the child as --heartbeat-ttl.
  EXPECT_EQ(kept.reply.items[0].ttl, 1u);
  // Deleted: gone at once.
  EXPECT_EQ(mds.Control("heartbeat delete n2 c2"), "ok");
  EXPECT_EQ(Call(*n.client, One(kGet, gone)).code, 8u);
  // Stopped: the next change of the key is its expiry, no renewal in between.
  EXPECT_EQ(mds.Control("heartbeat stop n1 c1"), "ok");
  Request watch = One(kWatch, lost, lost + '\0');  // the range of the one key
  // Starts one past the generation just read, so the version already seen is not reported: read at
  // 7, watch from 8.
  watch.storgen = kept.reply.items[0].generation + 1;
  // Blocks until the key changes; there is no deadline, so a heartbeat that never expired would
  // hang the test.
  auto ev = Call(*n.client, watch);
  ASSERT_EQ(ev.code, 0u);
  ASSERT_FALSE(ev.reply.items.empty());
  EXPECT_EQ(ev.reply.items[0].key, lost);
  EXPECT_NE(ev.reply.items[0].flags & kItemExpired, 0u);
}

}  // namespace
}  // namespace korvel::sim
