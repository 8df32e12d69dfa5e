#include "pkg/korvel/globalconf/monitor.h"

#include <gtest/gtest.h>

#include "pkg/keyvalue/backend/fake/client.h"
#include "pkg/keyvalue/backend/fake/faulty.h"
#include "pkg/korvel/kvclient/codec.h"
#include "pkg/korvel/kvclient/records.h"
#include "pkg/logging/capture.h"

namespace korvel::globalconf {
namespace {

using proto::GlobalConfig;

keyvalue::Bytes Encode(const GlobalConfig& rec) { return kvclient::Marshal(rec).value(); }

// A record equal to the defaults, written with every capability.
GlobalConfig DefaultRecord() {
  GlobalConfig r;
  r.Capabilities = proto::SupportedCapabilities();
  r.LockoutThreshold = 3;
  r.SoftLockoutPeriod = 60;
  r.WatchdogTimeout = 10;
  r.ResourceSyncPeriod = 86400;
  r.ProblemReportServerURL = std::string(DefaultProblemReportServerURL());
  r.CollectProblemReportOnNodeCrash = true;
  r.ProblemReportLocalStoreSizeLimit = 2048;
  r.NodeCrashPerHourThreshold = 3;
  r.RebootThreshold = 2;
  return r;
}

GlobalConfig WithLockout(uint64_t v) {
  GlobalConfig r = DefaultRecord();
  r.LockoutThreshold = v;
  return r;
}

Event Lockout(uint64_t v) { return {{LOCKOUT_THRESHOLD, Value::OfUint(v)}}; }

class MonitorTest : public ::testing::Test {
 protected:
  void Put(const GlobalConfig& rec) { Put(Encode(rec)); }
  void Put(keyvalue::Bytes value) {
    ASSERT_FALSE(store_->Put(base::Background(), kConfigKey, std::move(value)));
  }
  void Start() { ASSERT_FALSE(mon_->Start(base::Background(), client_)); }

  logging::CaptureForTest capture_;
  std::shared_ptr<keyvalue::fake::Client> store_ = std::make_shared<keyvalue::fake::Client>();
  std::shared_ptr<keyvalue::fake::Faulty> client_ =
      std::make_shared<keyvalue::fake::Faulty>(store_);
  std::unique_ptr<Monitor> mon_ = NewMonitor();
};

TEST_F(MonitorTest, DeliversOnlySubscribedChanges) {
  auto all = mon_->Subscribe();
  auto watchdog = mon_->Subscribe({WATCHDOG_TIMEOUT});
  Start();
  Put(WithLockout(7));
  EXPECT_EQ(all.Recv(), Lockout(7));
  EXPECT_EQ(mon_->Value(LOCKOUT_THRESHOLD).Uint(), 7u);

  GlobalConfig both = WithLockout(8);
  both.WatchdogTimeout = 20;
  Put(both);
  EXPECT_EQ(all.Recv(),
            (Event{{LOCKOUT_THRESHOLD, Value::OfUint(8)}, {WATCHDOG_TIMEOUT, Value::OfUint(20)}}));
  // The first event of the watchdog subscriber is the one that concerns it.
  EXPECT_EQ(watchdog.Recv(), (Event{{WATCHDOG_TIMEOUT, Value::OfUint(20)}}));
  mon_->Stop();
}

TEST_F(MonitorTest, InitialEventHoldsWhatDiffersFromTheDefaults) {
  GlobalConfig rec = DefaultRecord();
  rec.RebootThreshold = 0;
  rec.ProblemReportServerURL = "http://pr";
  Put(rec);
  auto all = mon_->Subscribe();
  Start();
  EXPECT_EQ(all.Recv(), (Event{{PROBLEM_REPORT_SERVER_URL, Value::OfText("http://pr")},
                               {REBOOT_THRESHOLD, Value::OfUint(0)}}));
  EXPECT_EQ(String(Event{}), "[]");
  mon_->Stop();

  // A record equal to the defaults gives no initial event.
  Put(DefaultRecord());
  Start();
  capture_.WaitFor("initial global config changes");
  Put(WithLockout(1));
  EXPECT_EQ(all.Recv(), Lockout(1));
  mon_->Stop();
}

TEST_F(MonitorTest, BadRecordsLeaveTheValues) {
  auto all = mon_->Subscribe();
  Start();
  Put(WithLockout(5));
  ASSERT_EQ(all.Recv(), Lockout(5));

  GlobalConfig unsupported = WithLockout(6);
  unsupported.Capabilities.push_back("xyz");
  Put(unsupported);
  capture_.WaitFor("global config has unsupported capabilities");
  Put(keyvalue::Bytes("not zlib"));
  capture_.WaitFor("failed to unmarshal global config");
  ASSERT_FALSE(store_->Delete(base::Background(), kConfigKey));
  auto deleted = capture_.WaitFor("received event for global config key");
  EXPECT_EQ(deleted.Find("event")->Text(), "KeyDeleted");
  EXPECT_EQ(deleted.Find("key")->Text(), kConfigKey);
  EXPECT_EQ(mon_->Value(LOCKOUT_THRESHOLD).Uint(), 5u);

  Put(WithLockout(9));
  EXPECT_EQ(all.Recv(), Lockout(9));  // nothing was delivered in between
  mon_->Stop();
}

TEST_F(MonitorTest, FailedWatchEndsSilentlyAndRestartKeepsSubscriptions) {
  auto all = mon_->Subscribe();
  Start();
  Put(WithLockout(4));
  ASSERT_EQ(all.Recv(), Lockout(4));
  client_->InjectWatchError(base::New("watch broke"));
  capture_.WaitFor("stop");
  Put(WithLockout(5));  // not seen: nothing watches any more
  EXPECT_EQ(mon_->Value(LOCKOUT_THRESHOLD).Uint(), 4u);
  mon_->Stop();

  // Start resets to the defaults; the stored record then comes as the initial event to the
  // subscription made before the restart.
  Start();
  EXPECT_EQ(all.Recv(), Lockout(5));
  mon_->Stop();
  EXPECT_EQ(mon_->Value(LOCKOUT_THRESHOLD).Uint(), 5u);  // kept after Stop
}

TEST_F(MonitorTest, UnsubscribeReturnsWhileADeliveryWaits) {
  auto stuck = mon_->Subscribe();  // never read
  auto reader = mon_->Subscribe({LOCKOUT_THRESHOLD});
  auto other = mon_->Subscribe();
  Start();
  for (uint64_t v = 10; v < 15; ++v) Put(WithLockout(v));
  for (uint64_t v = 10; v < 15; ++v) ASSERT_EQ(reader.Recv(), Lockout(v));
  // stuck holds one event and has more queued: neither its own Unsubscribe, another's, nor a
  // restart of the monitor waits for it.
  mon_->Unsubscribe(other);
  while (other.Recv()) {
  }  // ends: the channel is closed
  mon_->Stop();
  Start();
  EXPECT_EQ(reader.Recv(), Lockout(14));  // the stored record against the reset defaults
  Put(WithLockout(20));
  EXPECT_EQ(reader.Recv(), Lockout(20));
  mon_->Unsubscribe(stuck);
  mon_->Unsubscribe(reader);
  mon_->Unsubscribe(reader);  // not subscribed any more: ignored
  mon_->Stop();
}

// A watcher whose read fails, for the start-up failure.
class BrokenWatchClient : public keyvalue::fake::Client {
 public:
  std::unique_ptr<keyvalue::Watcher> NewWatcher(const base::Context&) override {
    struct W : keyvalue::Watcher {
      void Close() override {}
      base::Result<keyvalue::GetAndWatchResult> GetAndWatch(std::string_view,
                                                            const keyvalue::KVOptions&) override {
        return base::Unexpected(base::New("read failed"));
      }
      base::Chan<keyvalue::KeyWatchEvent> Watch(std::string_view,
                                                const keyvalue::KVOptions&) override {
        return {};
      }
    };
    return std::make_unique<W>();
  }
};

TEST_F(MonitorTest, StartFailsWhenTheReadFails) {
  base::Error err = mon_->Start(base::Background(), std::make_shared<BrokenWatchClient>());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "read failed");
  EXPECT_FALSE(capture_.Has("start"));
  EXPECT_EQ(mon_->Value(WATCHDOG_TIMEOUT).Uint(), 10u);
}

}  // namespace
}  // namespace korvel::globalconf
