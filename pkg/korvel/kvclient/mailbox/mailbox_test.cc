/*
 * Checks the mailbox functions against the in-memory fake store, plus the key parser on its own.
 * Each fixture test gets a new store whose own node is kSelf, with kOther as a second node. Keys
 * are compared with literal paths, so the tests do not lean on the key builders they check.
 * Stored() reads the raw value back to show what a call really wrote or deleted.
 */
#include "pkg/korvel/kvclient/mailbox/mailbox.h"

#include <gtest/gtest.h>

#include <memory>

#include "pkg/keyvalue/backend/fake/client.h"
#include "pkg/keyvalue/backend/fake/faulty.h"
#include "pkg/korvel/kvclient/codec.h"
#include "pkg/korvel/kvclient/mailbox/keys.h"

namespace korvel::mailbox {
namespace {

constexpr char kSelf[] = "00000000000000a1";
constexpr char kOther[] = "00000000000000b2";

// Accepts only the lower-case 36-character form with dashes at 8, 13, 18 and 23. Index 14 is the
// version digit, and index 19 holds the variant, whose two top bits are 10 and leave 8, 9, a or b.
bool IsV4Id(std::string_view id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return id[14] == '4' && std::string_view("89ab").find(id[19]) != std::string_view::npos;
}

// Equal arguments give equal messages, so tests can build the expected value afresh and compare it
// with the decoded one.
proto::OutboxMessage Leave(std::string node) {
  proto::OutboxMessage m;
  m.Capabilities = {"basic"};
  m.Type = "node_leave";
  m.Data.NodeLeave = proto::NodeLeave{std::move(node)};
  return m;
}

class MailboxTest : public ::testing::Test {
 protected:
  // PutOutbox and DeleteInboxMessage ask the client for its node id, so it is set before each test
  // body.
  MailboxTest() { store_->SetNode(kSelf, "10.0.0.1"); }

  std::string Stored(const std::string& key) {
    auto r = store_->Get(base::Background(), key);
    EXPECT_TRUE(r.has_value());
    if (!r || r->Kvs.empty()) return "<none>";
    return r->Kvs[0].Value;
  }

  std::shared_ptr<keyvalue::fake::Client> store_ = std::make_shared<keyvalue::fake::Client>();
};

TEST_F(MailboxTest, PutOutboxWritesEachMessageUnderAFreshId) {
  const std::string dir = "/ha/korvel/members/outbox/" + std::string(kSelf) + "/";
  auto k1 = PutOutbox(base::Background(), *store_, Leave("n1"));
  // The same content is put twice on purpose: only the drawn id can make the two keys differ.
  auto k2 = PutOutbox(base::Background(), *store_, Leave("n1"));
  ASSERT_TRUE(k1 && k2);
  EXPECT_NE(*k1, *k2);
  for (const std::string& key : {*k1, *k2}) {
    ASSERT_TRUE(key.starts_with(dir)) << key;
    EXPECT_TRUE(IsV4Id(key.substr(dir.size()))) << key;
    proto::OutboxMessage got;
    // An error converts to true, so ASSERT_FALSE means that the call succeeded.
    ASSERT_FALSE(kvclient::Unmarshal(Stored(key), got));
    EXPECT_EQ(got, Leave("n1"));
  }
}

TEST_F(MailboxTest, PutNodeOutboxReturnsTheStoreErrorUnchanged) {
  auto faulty = std::make_shared<keyvalue::fake::Faulty>(store_);
  const base::Error cause = base::New("connection lost");
  // The injected error wraps a cause inside a restart error; the checks below find both, so
  // neither the mark nor the chain may be lost on the way up.
  faulty->Inject(keyvalue::fake::Faulty::Op::Put, {.err = keyvalue::NewRestartError(cause)});
  auto key = PutNodeOutbox(base::Background(), *faulty, kOther, Leave("n1"));
  ASSERT_FALSE(key);
  const auto* kv = base::As<keyvalue::Error>(key.error());
  ASSERT_NE(kv, nullptr);
  EXPECT_TRUE(kv->NeedsRestart());
  EXPECT_TRUE(base::Is(key.error(), cause));
}

TEST_F(MailboxTest, PreparedItemsAreNotWritten) {
  proto::InboxMessage in = proto::NewInboxMessage({"basic"}, "execute_request");
  in.Data.ExecuteRequest = proto::ExecuteRequest{"notify", {"EVENT=X"}};
  auto item = PrepareInboxMessage(in, kOther);
  ASSERT_TRUE(item);
  const std::string dir = "/ha/korvel/members/inbox/" + std::string(kOther) + "/";
  ASSERT_TRUE(item->Key.starts_with(dir));
  EXPECT_TRUE(IsV4Id(item->Key.substr(dir.size())));
  // An item that has not been stored carries generation 0.
  EXPECT_EQ(item->Generation, 0u);
  proto::InboxMessage got;
  ASSERT_FALSE(kvclient::Unmarshal(item->Value, got));
  EXPECT_EQ(got, in);

  auto out = PrepareOutboxMessage(Leave("n1"), kSelf);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->Key.starts_with("/ha/korvel/members/outbox/" + std::string(kSelf) + "/"));
  // Both items were built in full, yet the store holds neither key: writing is left to the caller.
  EXPECT_EQ(Stored(item->Key), "<none>");
  EXPECT_EQ(Stored(out->Key), "<none>");
}

TEST_F(MailboxTest, TrimmedItemsAndDeletionsAddressOneMessage) {
  keyvalue::KeyValue in = PrepareTrimmedInboxMessage(kSelf, "m1");
  EXPECT_EQ(in.Key, "/ha/korvel/members/inbox/00000000000000a1/m1");
  EXPECT_TRUE(in.Value.empty());
  keyvalue::KeyValue out = PrepareTrimmedOutboxMessage(kOther, "m2");
  EXPECT_EQ(out.Key, "/ha/korvel/members/outbox/00000000000000b2/m2");
  EXPECT_TRUE(out.Value.empty());

  const base::Context ctx = base::Background();
  // The third key repeats the id "m1" under another node, so a deletion that ignored the node
  // would show.
  for (const auto& key : {in.Key, out.Key, std::string("/ha/korvel/members/inbox/x/m1")}) {
    ASSERT_FALSE(store_->Put(ctx, key, "v"));
  }
  ASSERT_FALSE(DeleteInboxMessage(ctx, *store_, "m1"));
  ASSERT_FALSE(DeleteOutboxMessage(ctx, *store_, kOther, "m2"));
  EXPECT_EQ(Stored(in.Key), "<none>");
  EXPECT_EQ(Stored(out.Key), "<none>");
  EXPECT_EQ(Stored("/ha/korvel/members/inbox/x/m1"), "v");  // only the own inbox
}

// One valid key, then one case for each way to be refused: missing or empty id, empty node, extra
// level, sibling tree and the bare root.
TEST(MessageKey, Parse) {
  const std::string root = "/ha/korvel/members/outbox";
  struct Case {
    std::string key;
    std::optional<std::pair<std::string, std::string>> want;
  } cases[] = {
      {root + "/n1/m1", std::pair{"n1", "m1"}},
      {root + "/n1", std::nullopt},
      {root + "/n1/", std::nullopt},
      {root + "//m1", std::nullopt},
      {root + "/n1/m1/extra", std::nullopt},
      {root + "x/n1/m1", std::nullopt},
      {root, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto got = parseMessageKey(root, c.key);
    // Stops the case on a mismatch, so c.want is known to hold a value when it is read below.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->node_id, c.want->first);
      EXPECT_EQ(got->msg_id, c.want->second);
    }
  }
}

}  // namespace
}  // namespace korvel::mailbox
