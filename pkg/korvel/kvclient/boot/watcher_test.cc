/*
 * Drives a TimestampWatcher against a fake store and checks its channel, cache and log records.
 * Records are written straight to the store, while the watcher reads through a Faulty wrapper that
 * lets a test break the watch. The unbuffered channel holds the watcher's task in a send until a
 * test receives or the watcher is stopped; together with waits for log records, this fixes the
 * order of steps without sleeping.
 */
#include "pkg/korvel/kvclient/boot/watcher.h"

#include <gtest/gtest.h>

#include "pkg/keyvalue/backend/fake/client.h"
#include "pkg/keyvalue/backend/fake/faulty.h"
#include "pkg/korvel/kvclient/codec.h"
#include "pkg/korvel/kvclient/keygen.h"
#include "pkg/korvel/kvclient/records.h"
#include "pkg/korvel/proto/boot_timestamp.h"
#include "pkg/logging/capture.h"

namespace korvel::boot {
namespace {

class TimestampWatcherTest : public ::testing::Test {
 protected:
  void Put(const std::string& node, const std::string& client_id) {
    proto::BootTimestamp rec{proto::BaseCapabilities(), base::Time::Unix(1700000000), client_id};
    PutRaw(kvclient::KeyGen::BootKey(node), kvclient::Marshal(rec).value());
  }
  void PutRaw(const std::string& key, keyvalue::Bytes v) {
    ASSERT_FALSE(store_->Put(base::Background(), key, std::move(v)));
  }
  // The next event, which must be a record.
  TimestampEvent Next() {
    // The outer optional is empty once the channel is closed, the inner one after a failed watch.
    // Either fails the test, and a blank event is returned so that nothing empty is dereferenced.
    auto ev = w_->Chan().Recv();
    EXPECT_TRUE(ev.has_value() && ev->has_value());
    return ev && *ev ? **ev : TimestampEvent{};
  }

  logging::CaptureForTest capture_;
  std::shared_ptr<keyvalue::fake::Client> store_ = std::make_shared<keyvalue::fake::Client>();
  std::shared_ptr<keyvalue::fake::Faulty> client_ =
      std::make_shared<keyvalue::fake::Faulty>(store_);
  std::unique_ptr<TimestampWatcher> w_ = NewTimestampWatcher(base::Background(), client_);
};

TEST_F(TimestampWatcherTest, ListingInGenerationOrderThenChanges) {
  // Skipped items first: they are handled (and logged) before the first event is sent.
  PutRaw(std::string(kvclient::KeyGen::kBootPrefix) + "/not-alnum", "x");
  PutRaw(kvclient::KeyGen::BootKey("dd"), "not zlib");
  proto::BootTimestamp odd{proto::NewCapabilitiesFromString("basic,xyz"), {}, "5"};
  PutRaw(kvclient::KeyGen::BootKey("ee"), kvclient::Marshal(odd).value());
  // The second write of bb gives it the highest generation, so the listing must come out as aa,
  // cc, bb: neither key order (aa, bb, cc) nor order of first writing (bb, aa, cc).
  Put("bb", "1");
  Put("aa", "2");
  Put("cc", "3");
  Put("bb", "4");  // now the newest
  ASSERT_FALSE(w_->WatchAll());

  EXPECT_EQ(Next().NodeId, "aa");
  EXPECT_EQ(Next().NodeId, "cc");
  TimestampEvent bb = Next();
  EXPECT_EQ(bb.NodeId, "bb");
  EXPECT_EQ(bb.ClientId, "4");
  EXPECT_EQ(bb.Capabilities, proto::BaseCapabilities());
  EXPECT_TRUE(capture_.Has("key has invalid format, ignoring it"));
  EXPECT_TRUE(capture_.Has("failed to unmarshal boot timestamp key"));
  EXPECT_TRUE(capture_.Has("boot timestamp has unsupported capabilities"));

  Put("aa", "6");
  TimestampEvent aa = Next();
  EXPECT_EQ(aa.ClientId, "6");
  // bb's entry was cached once the next event was sent.
  EXPECT_EQ(w_->Get("bb"), bb);
  EXPECT_EQ(w_->Get("zz"), std::nullopt);

  ASSERT_FALSE(store_->Delete(base::Background(), kvclient::KeyGen::BootKey("bb")));
  // A deletion sends nothing on the channel, so this record is the only sign that the task has
  // handled it. Without the wait, the check that bb is still cached could run too early and prove
  // nothing.
  auto rec = capture_.WaitFor("received event for a boot timestamp key");
  EXPECT_EQ(rec.Find("event")->Text(), "KeyDeleted");
  EXPECT_EQ(w_->Get("bb"), bb);

  w_->Close();
  EXPECT_EQ(w_->Chan().Recv(), std::nullopt);  // closed, no empty event
  EXPECT_EQ(w_->Get("aa").value().ClientId, "6");
}

TEST_F(TimestampWatcherTest, FailedWatchSendsOneEmptyEventThenCloses) {
  ASSERT_FALSE(w_->WatchAll());
  client_->InjectWatchError(base::New("watch broke"));
  auto ev = w_->Chan().Recv();
  ASSERT_TRUE(ev.has_value());
  EXPECT_FALSE(ev->has_value());
  EXPECT_EQ(w_->Chan().Recv(), std::nullopt);
  w_->Close();
}

TEST_F(TimestampWatcherTest, ParentContextEndStopsTheWatcher) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto w = NewTimestampWatcher(ctx, client_);
  Put("aa", "1");
  ASSERT_FALSE(w->WatchAll());
  cancel();  // the pending send of aa's event is abandoned
  // Receiving before the task has stopped could still pick up aa's pending event instead of
  // finding the channel closed.
  capture_.WaitFor("stop");
  auto ev = w->Chan().Recv();
  EXPECT_EQ(ev, std::nullopt);
  w->Close();
}

}  // namespace
}  // namespace korvel::boot
