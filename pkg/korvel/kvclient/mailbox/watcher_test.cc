/*
 * Drives the inbox and outbox watchers against a fake store and checks what comes back from Watch,
 * through the channel and into the log. The fixture holds one store and one log capture; tests
 * write messages with Put and read live ones with Next, which tells an event from a failure event
 * and from a closed channel. The table tests open an extra capture per case, so that a case looks
 * at its own records, and make the store fail through Faulty or FailingReadStore. That an unwanted
 * message is not delivered is shown by writing a good one after it and expecting the good one
 * next.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "pkg/keyvalue/backend/fake/client.h"
#include "pkg/keyvalue/backend/fake/faulty.h"
#include "pkg/korvel/kvclient/codec.h"
#include "pkg/korvel/kvclient/mailbox/inbox_watcher.h"
#include "pkg/korvel/kvclient/mailbox/outbox_watcher.h"
#include "pkg/logging/capture.h"

namespace korvel::mailbox {
namespace {

using keyvalue::fake::Faulty;

constexpr char kSelf[] = "00000000000000a1";
constexpr char kOther[] = "00000000000000b2";
const std::string kInbox = "/ha/korvel/members/inbox";
const std::string kOutbox = "/ha/korvel/members/outbox";

// The id is not checked: "x/deep" gives a key one level too deep, which the outbox test relies on.
std::string Key(const std::string& root, const std::string& node, const std::string& id) {
  return root + "/" + node + "/" + id;
}

proto::InboxMessage Notify(std::string tag) {
  proto::InboxMessage m = proto::NewInboxMessage({"basic"}, "execute_request");
  m.Data.ExecuteRequest = proto::ExecuteRequest{"notify", {"TAG=" + tag}};
  return m;
}

proto::OutboxMessage Leave(std::string node) {
  proto::OutboxMessage m;
  m.Capabilities = {"basic"};
  m.Type = "node_leave";
  m.Data.NodeLeave = proto::NodeLeave{std::move(node)};
  return m;
}

template <typename M>
std::string Encode(const M& m) {
  // EXPECT_TRUE and not ASSERT_TRUE, because the ASSERT macros return without a value and cannot
  // be used in a function that returns a string.
  auto v = kvclient::Marshal(m);
  EXPECT_TRUE(v.has_value());
  return v.value_or("");
}

// The next value of a watcher's channel: an event, the failure event (an empty inner
// optional) or, when the channel is closed, nothing. The time-out only turns a hang into a
// failure.
template <typename E>
std::optional<std::optional<E>> Next(const base::Chan<std::optional<E>>& ch) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(20));
  auto v = ch.Recv(ctx);
  cancel();
  // No value means either a closed channel or the time-out. Drained tells them apart, so a hang
  // fails here instead of passing for the end of the watch.
  if (!v) {
    EXPECT_TRUE(ch.Drained()) << "timed out";
  }
  return v;
}

// A missing field gives a marker text instead of a null dereference, so the caller's comparison
// fails with a readable message.
std::string Field(const logging::Record& r, std::string_view key) {
  const logging::Value* v = r.Find(key);
  return v ? v->Text() : "<absent>";
}

class WatcherTest : public ::testing::Test {
 protected:
  // The watcher learns its own node from the store, so this has to come before a watcher is made:
  // without WithAll it watches kInbox + "/" + kSelf.
  WatcherTest() { store_->SetNode(kSelf, "10.0.0.1"); }

  // The item generation of the write; 0 when a watcher already deleted the (trimmed) key.
  uint64_t Put(const std::string& key, const std::string& value) {
    // Put returns an error, which is false on success. The key is then read back for its
    // generation, and a live watcher may delete a trimmed key between the two calls.
    EXPECT_FALSE(store_->Put(base::Background(), key, value));
    auto r = store_->Get(base::Background(), key);
    return r->Kvs.empty() ? 0 : r->Kvs[0].Generation;
  }
  bool Exists(const std::string& key) { return !store_->Get(base::Background(), key)->Kvs.empty(); }

  // Declared before store_, so the capture is in place before the store is built and is destroyed
  // after the fixture's reference to it.
  logging::CaptureForTest log_;
  std::shared_ptr<keyvalue::fake::Client> store_ = std::make_shared<keyvalue::fake::Client>();
};

TEST_F(WatcherTest, InboxReturnsExistingMessagesInGenerationOrder) {
  // c is written before b, so generation order gives c, b where key order would give b, c. Of the
  // five writes only these two come back: a does not decode, t is empty and z belongs to another
  // node.
  const uint64_t gc = Put(Key(kInbox, kSelf, "c"), Encode(Notify("1")));
  Put(Key(kInbox, kSelf, "a"), "not a zlib stream");
  const uint64_t gb = Put(Key(kInbox, kSelf, "b"), Encode(Notify("2")));
  Put(Key(kInbox, kSelf, "t"), "");  // trimmed
  Put(Key(kInbox, kOther, "z"), Encode(Notify("other")));

  auto w = NewInboxWatcher(base::Background(), store_);
  auto got = w->Watch({WithDeleteTrimmedMessages()});
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Id, "c");
  EXPECT_EQ((*got)[0].Generation, gc);
  EXPECT_EQ((*got)[0].Msg, Notify("1"));
  EXPECT_EQ((*got)[1].Id, "b");
  EXPECT_EQ((*got)[1].Generation, gb);

  // Checked without waiting: the deletion has to be done by the time Watch returns.
  EXPECT_FALSE(Exists(Key(kInbox, kSelf, "t")));
  EXPECT_TRUE(Exists(Key(kInbox, kSelf, "a")));  // skipped, not removed
  auto bad = log_.Find("failed to unmarshal inbox event from key");
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(Field(bad[0], "key"), Key(kInbox, kSelf, "a"));
  EXPECT_EQ(bad[0].level, logging::Level::Error);
  EXPECT_EQ(Field(log_.WaitFor("deleting trimmed message"), "key"), Key(kInbox, kSelf, "t"));
  auto start = log_.Find("start");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(Field(start[0], "prefix"), kInbox + "/" + kSelf);
  EXPECT_EQ(Field(start[0], "component"), "inbox_watcher");

  // Live: another node's inbox is not watched; the own node's next message is.
  Put(Key(kInbox, kOther, "y"), Encode(Notify("other")));
  // y is written first, so if the watch covered the other node's inbox, Next would return y and
  // the Id check would fail.
  const uint64_t ge = Put(Key(kInbox, kSelf, "e"), Encode(Notify("4")));
  auto ev = Next(w->Chan());
  ASSERT_TRUE(ev && *ev);
  EXPECT_EQ((*ev)->Id, "e");
  EXPECT_EQ((*ev)->Generation, ge);
  EXPECT_EQ((*ev)->Msg, Notify("4"));
  w->Close();
  EXPECT_TRUE(log_.Has("stop"));
}

TEST_F(WatcherTest, OutboxStreamsEveryNodeWithTheSenderFromTheKey) {
  Put(Key(kOutbox, kOther, "m1"), Encode(Leave("n1")));
  Put(Key(kOutbox, kOther, "t1"), "");
  // One segment below the outbox instead of two: there is no message id, so the key has to be
  // skipped although its value decodes.
  Put(kOutbox + "/" + kSelf, Encode(Leave("shallow")));
  Put(Key(kOutbox, kSelf, "m2"), Encode(Leave("n2")));

  auto w = NewOutboxWatcher(base::Background(), store_);
  auto got = w->Watch({WithAll(), WithStreamInitialMessages(), WithDeleteTrimmedMessages()});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(got->empty());

  struct Want {
    std::string id, node, leave;
  };
  // ASSERT_TRUE returns from the lambda only, so a missing event fails the test while the later
  // steps still run.
  auto expect = [&](const Want& want) {
    auto ev = Next(w->Chan());
    ASSERT_TRUE(ev && *ev);
    EXPECT_EQ((*ev)->Id, want.id);
    EXPECT_EQ((*ev)->NodeId, want.node);
    EXPECT_EQ((*ev)->Msg, Leave(want.leave));
  };
  expect({"m1", kOther, "n1"});
  expect({"m2", kSelf, "n2"});

  Put(Key(kOutbox, kOther, "x/deep"), Encode(Leave("deep")));
  Put(Key(kOutbox, kSelf, "t2"), "");
  Put(Key(kOutbox, kOther, "bad"), "junk");
  Put(Key(kOutbox, kOther, "m3"), Encode(Leave("n3")));
  // m3 was written last and events arrive in the order of the writes, so the three keys before it
  // have been dealt with by now and the checks below need no waiting.
  expect({"m3", kOther, "n3"});

  EXPECT_FALSE(Exists(Key(kOutbox, kOther, "t1")));
  EXPECT_FALSE(Exists(Key(kOutbox, kSelf, "t2")));
  EXPECT_TRUE(Exists(Key(kOutbox, kOther, "bad")));
  auto skipped = log_.Find("skipping outbox message with unexpected key");
  ASSERT_EQ(skipped.size(), 2u);
  EXPECT_EQ(Field(skipped[0], "key"), kOutbox + "/" + kSelf);
  EXPECT_EQ(Field(skipped[1], "key"), Key(kOutbox, kOther, "x/deep"));
  EXPECT_EQ(log_.Find("failed to unmarshal outbox message from key").size(), 1u);
  w->Close();
}

TEST_F(WatcherTest, ConsumerThatStopsReadingDoesNotHoldUpClose) {
  auto w = NewInboxWatcher(base::Background(), store_);
  ASSERT_TRUE(w->Watch());
  Put(Key(kInbox, kSelf, "m1"), Encode(Notify("1")));
  Put(Key(kInbox, kSelf, "m2"), Encode(Notify("2")));
  // Nobody reads the channel here. Waiting for this record makes sure that the watcher has picked
  // up an event, so Close meets one with an unread message and not an idle one.
  log_.WaitFor("received event for a key");
  w->Close();
  EXPECT_TRUE(log_.Has("stop"));
}

// How a running watch ends, and what its consumer sees: the failure event once and then a
// closed channel, or only the closed channel.
TEST_F(WatcherTest, EndOfTheWatch) {
  struct Env {
    Faulty& faulty;
    base::CancelFunc cancel;
    // Writes through the fixture's store_, past the Faulty wrapper that the watcher uses.
    std::function<uint64_t(const std::string&, const std::string&)> put;
  };
  struct Case {
    const char* what;
    std::function<void(Env&)> end;
    bool failure_event;
    const char* record;  // a log record the end writes
  } cases[] = {
      {"the store watch fails",
       [](Env& e) { e.faulty.InjectWatchError(base::New("connection lost")); }, true,
       "received event for a key"},
      {"the store watch is cancelled", [](Env& e) { e.faulty.InjectWatchError(base::Canceled); },
       false, "exiting since backend watcher is cancelled"},
      {"a trimmed message cannot be deleted",
       [](Env& e) {
         // The fault has to be in place before the write, since the live watcher may try the
         // deletion as soon as it sees the empty value.
         e.faulty.Inject(Faulty::Op::Delete, {.err = base::New("io error")});
         e.put(Key(kInbox, kSelf, "t"), "");
       },
       true, "deleting trimmed message"},
      {"the owner's context ends", [](Env& e) { e.cancel(); }, false, "stop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    logging::CaptureForTest log;
    // A new wrapper for each case, so an injected fault ends with its case. store_ is shared, so a
    // key left by one case is still there for the next.
    auto faulty = std::make_shared<Faulty>(store_);
    auto [ctx, cancel] = base::WithCancel(base::Background());
    auto w = NewInboxWatcher(ctx, faulty);
    ASSERT_TRUE(w->Watch({WithDeleteTrimmedMessages()}));
    Env env{*faulty, cancel, [&](const std::string& k, const std::string& v) { return Put(k, v); }};
    c.end(env);
    if (c.failure_event) {
      auto ev = Next(w->Chan());
      ASSERT_TRUE(ev.has_value());
      EXPECT_FALSE(ev->has_value());
    }
    EXPECT_FALSE(Next(w->Chan()).has_value());
    EXPECT_TRUE(w->Chan().Drained());
    EXPECT_TRUE(log.Has(c.record));
    w->Close();
    // Releases ctx in the cases that did not cancel it themselves.
    cancel();
  }
}

// A store whose watches fail their initial read.
class FailingReadStore : public keyvalue::fake::Client {
 public:
  explicit FailingReadStore(base::Error err) : err_(std::move(err)) {}
  std::unique_ptr<keyvalue::Watcher> NewWatcher(const base::Context&) override {
    return std::make_unique<W>(err_);
  }

 private:
  struct W : keyvalue::Watcher {
    explicit W(base::Error e) : err(std::move(e)) {}
    void Close() override {}
    base::Result<keyvalue::GetAndWatchResult> GetAndWatch(std::string_view,
                                                          const keyvalue::KVOptions&) override {
      return base::Unexpected(err);
    }
    base::Chan<keyvalue::KeyWatchEvent> Watch(std::string_view,
                                              const keyvalue::KVOptions&) override {
      return {};
    }
    base::Error err;
  };
  base::Error err_;
};

TEST_F(WatcherTest, FailedWatchLeavesNoTaskBehind) {
  const base::Error readErr = base::New("read failed");
  const base::Error deleteErr = base::New("delete failed");
  struct Case {
    const char* what;
    std::function<std::shared_ptr<keyvalue::Interface>()> client;
    base::Error want;
    const char* record;
    // Whether the watch task ran at all: not when the initial read fails, but it did when deleting
    // an existing message fails.
    bool started;
  } cases[] = {
      {"the initial read fails",
       [&]() -> std::shared_ptr<keyvalue::Interface> {
         auto s = std::make_shared<FailingReadStore>(readErr);
         // This store is separate from store_, so the fixture's SetNode does not reach it.
         s->SetNode(kSelf, "");
         return s;
       },
       readErr, "cannot get initial state", false},
      {"an existing trimmed message cannot be deleted",
       [&]() -> std::shared_ptr<keyvalue::Interface> {
         Put(Key(kInbox, kSelf, "t"), "");
         auto f = std::make_shared<Faulty>(store_);
         f->Inject(Faulty::Op::Delete, {.err = deleteErr});
         return f;
       },
       deleteErr, "deleting trimmed message", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    logging::CaptureForTest log;
    auto w = NewInboxWatcher(base::Background(), c.client());
    auto got = w->Watch({WithDeleteTrimmedMessages()});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.want);
    EXPECT_TRUE(log.Has(c.record));
    // The task, if one started, has ended before Watch returned.
    EXPECT_EQ(log.Has("start"), c.started);
    EXPECT_EQ(log.Has("stop"), c.started);
    EXPECT_TRUE(w->Chan().Drained());
  }
  // log_ receives records even while an inner capture is open. Only the first case writes this
  // one.
  auto failed = log_.Find("cannot get initial state");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(Field(failed[0], "error"), "read failed");
}

}  // namespace
}  // namespace korvel::mailbox
