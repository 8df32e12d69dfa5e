// Test helpers over the stand-in: a cluster on a fake clock with one started client
// (event loop, engine, metadata-server client of the binding), and a raw request call
// that shows the engine's answer. Test-only.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "marlox-core/qel_io/event_loop/evt_loop.h"
#include "marlox-core/qel_io/qelerr/error.h"
#include "marlox-core/qel_io/rpc/mds_client.h"
#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "sim/cluster.h"
#include "sim/hooks.h"
#include "sim/wire.h"

namespace korvel::sim::testing {

// One process with a started loop and a client of the named cluster.
struct Node {
  std::unique_ptr<qel_io::event_loop::EvtLoop> loop;
  std::unique_ptr<qel_io::rpc::MDSClient> client;

  Node(const std::string& cluster, base::Clock& clock, std::string_view target = {},
       bool start = true) {
    loop = qel_io::event_loop::EvtLoop::New();
    auto eng = qel_io::rpc::Engine::NewEngine(*loop, qel_io::rpc::RoleTool);
    auto c = qel_io::rpc::MDSClient::NewMDSClient(eng, cluster, clock);
    EXPECT_TRUE(c.has_value()) << c.error().Text();
    client = std::move(*c);
    if (!target.empty()) {
      EXPECT_FALSE(client->SetTarget(target));
    }
    if (start) {
      EXPECT_TRUE(loop->Start("sim-test"));
    }
  }
  ~Node() { Stop(); }
  void Stop() {
    if (!loop) return;
    client->Close();
    loop->Stop();
    loop->Wait();
    loop->Free();
    loop.reset();
  }
  qel_process* Proc() const { return loop->CPtr(); }
};

struct Answer {
  uint32_t code = 0;  // 0: success
  Request reply;      // flags, storage generation and items of a successful reply
};

// Sends r (as the engine's own encoder writes it) and returns the engine's answer.
inline Answer Call(qel_io::rpc::MDSClient& c, const Request& r,
                   const base::Context& ctx = base::Background()) {
  std::string raw = EncodeRequest(r);
  auto m = c.AllocMsg(kMsgType, static_cast<uint32_t>(raw.size()));
  if (!m) return Answer{qel_io::qelerr::CodeOf(m.error()).value_or(~0u), {}};
  std::memcpy((*m)->Body() + 24, raw.data() + 24, raw.size() - 24);
  Answer a;
  if (base::Error e = c.SubmitMsg(ctx, *m)) {
    a.code = qel_io::qelerr::CodeOf(e).value_or(~0u);
  } else {
    auto resp = (*m)->GetResponse();
    std::string bytes(reinterpret_cast<const char*>(resp->Body()), resp->Size());
    auto d = DecodeReply(bytes);
    if (d) {
      a.reply = *d;
    } else {
      a.code = ~1u;
    }
  }
  (*m)->Release();
  return a;
}

// Three servers, the first leading, on a fake clock. A long status time-to-live keeps
// the status keys' renewal timer out of the way of tests that wait for their own timers.
struct ClusterFixture {
  explicit ClusterFixture(std::string n, base::Duration status_ttl = std::chrono::seconds(10))
      : name(std::move(n)) {
    Options o;
    o.name = name;
    o.servers = {{1, 0xa1, "127.0.0.1:7001", true},
                 {2, 0xa2, "127.0.0.1:7002", true},
                 {3, 0xa3, "127.0.0.1:7003", true}};
    o.leader = 1;
    o.clock = &clock;
    o.status_ttl = status_ttl;
    cluster = Cluster::Create(o);
  }
  std::string name;
  base::FakeClock clock;
  std::shared_ptr<Cluster> cluster;
};

// Fails the binary when anything reported a library bug.
class NoBugsEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { EXPECT_EQ(GetCounters().bugs, 0) << "qel_bug_at was called"; }
};

}  // namespace korvel::sim::testing
