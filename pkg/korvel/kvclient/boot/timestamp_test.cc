/*
 * Tests writing and reading boot timestamps against a fake store. The code under test works
 * through client_, a wrapper that can inject errors, while the set-up and checks go to the store_
 * beneath it. A fake clock fixes the time, and captured logs show how bad records are reported.
 */
#include "pkg/korvel/kvclient/boot/timestamp.h"

#include <gtest/gtest.h>

#include "pkg/keyvalue/backend/fake/client.h"
#include "pkg/keyvalue/backend/fake/faulty.h"
#include "pkg/korvel/globalstate/cluster.h"
#include "pkg/korvel/kvclient/cluster/state.h"
#include "pkg/korvel/kvclient/codec.h"
#include "pkg/korvel/kvclient/keygen.h"
#include "pkg/korvel/kvclient/records.h"
#include "pkg/korvel/proto/boot_timestamp.h"
#include "pkg/logging/capture.h"

namespace korvel::boot {
namespace {

constexpr char kNode[] = "00112233aabbccdd";

class BootTimestampTest : public ::testing::Test {
 protected:
  // GetTimestamp takes its node id from the client, so the store needs one first.
  void SetUp() override { store_->SetNode(kNode, "10.0.0.1"); }
  // Writes the bytes as they are, so a test can store records that PutNodeTimestamp would not
  // produce.
  void PutRaw(const std::string& node, keyvalue::Bytes v) {
    ASSERT_FALSE(store_->Put(base::Background(), kvclient::KeyGen::BootKey(node), std::move(v)));
  }

  logging::CaptureForTest capture_;
  std::shared_ptr<keyvalue::fake::Client> store_ = std::make_shared<keyvalue::fake::Client>();
  // Shares store_, so what one side writes the other reads; store_ must be declared first.
  keyvalue::fake::Faulty client_{store_};
  base::FakeClock clock_{base::Time::Date(2026, 3, 4, 5, 6, 7, 800)};
};

TEST_F(BootTimestampTest, PutStampsClusterCapabilitiesAndGetReadsItBack) {
  // Nothing has been written yet.
  EXPECT_EQ(GetTimestamp(base::Background(), client_).value(), std::nullopt);

  globalstate::Cluster state = globalstate::NewCluster();
  // Lists pr first, while the record read back is compared with a list that starts with basic.
  state.Capabilities = proto::NewCapabilitiesFromString("pr,basic,ob:air");
  ASSERT_FALSE(cluster::StoreState(base::Background(), *store_, state));
  ASSERT_FALSE(PutTimestamp(base::Background(), client_, "4711", clock_));

  auto got = GetTimestamp(base::Background(), client_);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->Capabilities, proto::NewCapabilitiesFromString("basic,pr,ob:air"));
  // Compared as instants, since the record holds local time.
  EXPECT_TRUE((*got)->Time.Equal(clock_.Now()));
  EXPECT_EQ((*got)->ClientId, "4711");
  EXPECT_EQ((*got)->NodeId, kNode);
  EXPECT_EQ((*got)->Generation, store_->Get(base::Background(), kvclient::KeyGen::BootKey(kNode))
                                    .value()
                                    .Kvs.front()
                                    .Generation);
}

TEST_F(BootTimestampTest, ReadFailures) {
  PutRaw(kNode, "garbage");
  auto bad = GetTimestamp(base::Background(), client_);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(capture_.Find("failed to unmarshal boot timestamp").at(0).level, logging::Level::Error);

  // Decodes well, but xyz is not a supported capability.
  proto::BootTimestamp rec{proto::NewCapabilitiesFromString("basic,xyz"), clock_.Now(), "1"};
  PutRaw(kNode, kvclient::Marshal(rec).value());
  EXPECT_EQ(GetTimestamp(base::Background(), client_).value(), std::nullopt);
  auto logged = capture_.Find("boot timestamp has unsupported capabilities");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].Find("capabilities")->Text(), "basic,xyz");

  // PutNodeTimestamp fails on this too: it reads the cluster state before it writes.
  client_.Inject(keyvalue::fake::Faulty::Op::Get, {base::New("store down")});
  EXPECT_EQ(GetTimestamp(base::Background(), client_).error().Text(), "store down");
  EXPECT_EQ(PutNodeTimestamp(base::Background(), client_, "n2", "1", clock_).Text(),
            "store down");
}

}  // namespace
}  // namespace korvel::boot
