#include "pkg/korvel/monitor/idle_loop.h"

#include <gtest/gtest.h>

#include "pkg/keyvalue/backend/fake/client.h"
#include "pkg/keyvalue/backend/fake/faulty.h"
#include "pkg/korvel/kvclient/cluster/state.h"
#include "pkg/korvel/kvclient/codec.h"
#include "pkg/korvel/kvclient/keygen.h"
#include "pkg/korvel/monitor/testing/fake_config_monitor.h"
#include "pkg/korvel/proto/outbox_message.h"
#include "pkg/logging/capture.h"
#include "pkg/scripting/fake.h"

namespace korvel::monitor {
namespace {

constexpr const char* kNode = "0123456789abcdef";

struct Fixture {
  Fixture() {
    store->SetNode(kNode, "10.0.0.1");
    conf.Set(globalconf::WATCHDOG_TIMEOUT, globalconf::Value::OfUint(0));
  }
  std::unique_ptr<loop::Loop> Build() {
    IdleLoopBuilder b;
    b.Client = store;
    b.ConfigMonitor = &conf;
    b.Clock = &clock;
    b.Scripts = &scripts;
    return b.Build();
  }
  std::vector<proto::OutboxMessage> Outbox() {
    auto r = store->Get(base::Background(), kvclient::KeyGen::OutboxKey(kNode),
                        {keyvalue::WithPrefix()});
    EXPECT_TRUE(r.has_value());
    std::vector<proto::OutboxMessage> out;
    for (const auto& kv : r->Kvs) {
      proto::OutboxMessage m;
      EXPECT_FALSE(kvclient::Unmarshal(std::string_view(kv.Value.data(), kv.Value.size()), m));
      out.push_back(m);
    }
    return out;
  }
  std::shared_ptr<keyvalue::fake::Client> store = std::make_shared<keyvalue::fake::Client>();
  testing::FakeConfigMonitor conf;
  base::FakeClock clock;
  scripting::FakeScripts scripts;
};

TEST(IdleLoopTest, AnnouncesRuntimeAnnotationsOnlyForARegisteredNode) {
  struct Case {
    const char* name;
    bool registered;
    size_t messages;
  } cases[] = {{"unregistered", false, 0}, {"registered with stale annotations", true, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (c.registered) {
      auto state = globalstate::NewCluster();
      state.Nodes[kNode] = globalstate::NewNodeBuilder().Address("10.0.0.1").Build();
      ASSERT_FALSE(cluster::StoreState(base::Background(), *f.store, state));
    }
    logging::CaptureForTest cap;
    auto l = f.Build();
    ASSERT_FALSE(l->Start(base::Background()));
    l->Stop();
    auto out = f.Outbox();
    ASSERT_EQ(out.size(), c.messages);
    if (c.registered) {
      EXPECT_EQ(out[0].Type, "node_set_annotations");
      ASSERT_TRUE(out[0].Data.NodeSetAnnotations);
      EXPECT_EQ(out[0].Data.NodeSetAnnotations->NodeId, kNode);
      EXPECT_TRUE(cap.Has("update node annotations"));
    } else {
      EXPECT_TRUE(cap.Has("not updating node info since it is not registered in the cluster"));
    }
    EXPECT_TRUE(cap.Has("stop"));
  }
}

TEST(IdleLoopTest, ARegisteredNodeWithCurrentAnnotationsSendsNothing) {
  Fixture f;
  // The first start announces; once the master applied it, a restart has nothing to send.
  auto state = globalstate::NewCluster();
  state.Nodes[kNode] = globalstate::NewNodeBuilder().Build();
  ASSERT_FALSE(cluster::StoreState(base::Background(), *f.store, state));
  auto first = f.Build();
  ASSERT_FALSE(first->Start(base::Background()));
  first->Stop();
  auto sent = f.Outbox();
  ASSERT_EQ(sent.size(), 1u);
  for (const auto& [k, v] : sent[0].Data.NodeSetAnnotations->Annotations) {
    state.Nodes[kNode].Annotations[k] = v;
  }
  ASSERT_FALSE(cluster::StoreState(base::Background(), *f.store, state));
  auto second = f.Build();
  ASSERT_FALSE(second->Start(base::Background()));
  second->Stop();
  EXPECT_EQ(f.Outbox().size(), 1u);
}

TEST(IdleLoopTest, AStoreFailureAtStartUndoesTheWatchdog) {
  Fixture f;
  auto faulty = std::make_shared<keyvalue::fake::Faulty>(f.store);
  faulty->Inject(keyvalue::fake::Faulty::Op::Get, {.err = base::New("store is down")});
  IdleLoopBuilder b;
  b.Client = faulty;
  b.ConfigMonitor = &f.conf;
  b.Clock = &f.clock;
  b.Scripts = &f.scripts;
  auto l = b.Build();
  auto err = l->Start(base::Background());
  EXPECT_EQ(err.Text(), "store is down");
  l->Stop();
}

}  // namespace
}  // namespace korvel::monitor
