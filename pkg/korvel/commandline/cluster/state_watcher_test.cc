#include "pkg/korvel/commandline/cluster/state_watcher.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "pkg/keyvalue/backend/fake/client.h"
#include "pkg/keyvalue/backend/fake/faulty.h"
#include "pkg/korvel/kvclient/cluster/state.h"
#include "pkg/korvel/kvclient/codec.h"

namespace korvel::cluster {
namespace {

using namespace std::chrono_literals;

const base::Context kBg = base::Background();

globalstate::Cluster WithNode(const std::string& id) {
  auto c = globalstate::NewCluster();
  c.Nodes.emplace(id, globalstate::NewNodeBuilder().Address("10.0.0.1").Build());
  return c;
}

class StateWatcherTest : public ::testing::Test {
 protected:
  // The next value; fails the test when none comes within the deadline or the channel is
  // closed.
  StateRef Next() {
    auto [ctx, cancel] = base::WithTimeout(kBg, 10s);
    auto v = w_->Chan().Recv(ctx);
    cancel();
    if (!v) {
      ADD_FAILURE() << "no state within the deadline";
      return globalstate::Cluster{};
    }
    return std::move(*v);
  }
  void Start() {
    w_ = NewStateWatcher(kBg, faulty_);
    ASSERT_FALSE(w_->Watch());
  }

  std::shared_ptr<keyvalue::fake::Client> store_ = std::make_shared<keyvalue::fake::Client>();
  std::shared_ptr<keyvalue::fake::Faulty> faulty_ =
      std::make_shared<keyvalue::fake::Faulty>(store_);
  std::unique_ptr<StateWatcher> w_;
};

TEST_F(StateWatcherTest, NoRecordAtStartGivesTheEmptyState) {
  Start();
  EXPECT_EQ(Next(), globalstate::NewCluster());
}

TEST_F(StateWatcherTest, StoredStateAtStartIsSent) {
  ASSERT_FALSE(StoreState(kBg, *store_, WithNode("n1")));
  Start();
  auto s = Next();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Nodes.count("n1"), 1u);
}

// Each change in turn, as the reader sees it: an undecodable value and an expiry are
// skipped, so the value after them is the next real state.
TEST_F(StateWatcherTest, ChangesGiveStatesInOrder) {
  Start();
  EXPECT_EQ(Next(), globalstate::NewCluster());

  ASSERT_FALSE(StoreState(kBg, *store_, WithNode("n1")));
  auto s = Next();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Nodes.size(), 1u);

  ASSERT_FALSE(store_->Put(kBg, kStateKey, "not zlib"));
  ASSERT_FALSE(store_->Put(kBg, kStateKey, kvclient::Deflate("{\"nodes\": 3}").value()));
  ASSERT_FALSE(StoreState(kBg, *store_, WithNode("n2")));
  s = Next();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Nodes.count("n2"), 1u);

  ASSERT_FALSE(store_->Delete(kBg, kStateKey));
  EXPECT_EQ(Next(), globalstate::NewCluster());

  ASSERT_FALSE(StoreState(kBg, *store_, WithNode("n3")));
  ASSERT_TRUE(Next());
  ASSERT_FALSE(store_->Put(kBg, kStateKey, ""));
  EXPECT_EQ(Next(), globalstate::NewCluster());
}

TEST_F(StateWatcherTest, WatchErrorSendsAnEmptyValueAndEnds) {
  Start();
  ASSERT_TRUE(Next());
  faulty_->InjectWatchError(base::New("watch lost"));
  EXPECT_EQ(Next(), std::nullopt);
  auto [ctx, cancel] = base::WithTimeout(kBg, 10s);
  EXPECT_EQ(w_->Done().Recv(ctx), std::nullopt);
  EXPECT_FALSE(ctx.Err()) << "the task did not end";
  EXPECT_TRUE(w_->Chan().Drained());
  cancel();
}

// The task waits in its first send; Close must end it without a reader.
TEST_F(StateWatcherTest, CloseEndsAWaitingSend) {
  Start();
  w_->Close();
  EXPECT_TRUE(w_->Chan().Drained());
}

}  // namespace
}  // namespace korvel::cluster
