/*
 * Turns messages into key-value items and writes or deletes them through the client that the
 * caller passes in. The Put functions encode a message, store it at once and return its key, while
 * the Prepare functions only return the item for the caller to write. Trimmed items and deletions
 * take an existing message id, as they must hit a key already in use. The only state kept between
 * calls is the shared logger.
 */
#include "pkg/korvel/kvclient/mailbox/mailbox.h"

#include "pkg/korvel/kvclient/codec.h"
#include "pkg/korvel/kvclient/mailbox/keys.h"
#include "pkg/logging/component.h"

namespace korvel::mailbox {
namespace {

const logging::Entry& Logger() {
  // Free functions have no object to log for, so the address of this static stands in as the
  // component's instance; being static, it stays valid for the whole run.
  static const int kInstance = 0;
  static const logging::Entry e = logging::NewComponent("mailbox", &kInstance);
  return e;
}

// The context for store calls: the key-value client logs with "mailbox" as its parent.
base::Context StoreContext(const base::Context& ctx) {
  return logging::NewChildContext(ctx, Logger());
}

// Encodes msg and pairs it with the key. A message that cannot be encoded is logged with `what`
// and returned as an error, so no item with an empty value, which would read as trimmed, comes out
// of a failure.
template <typename Msg>
base::Result<keyvalue::KeyValue> Prepare(const Msg& msg, std::string key, const logging::Entry& log,
                                         std::string_view what) {
  auto value = kvclient::Marshal(msg);
  if (!value) {
    log.WithError(value.error()).Error(what);
    return base::Unexpected(value.error());
  }
  keyvalue::KeyValue kv;
  kv.Key = std::move(key);
  kv.Value = std::move(*value);
  return kv;
}

}  // namespace

std::string NewMessageId() { return newMessageId(); }

base::Result<std::string> PutOutbox(const base::Context& ctx, keyvalue::Interface& client,
                                    const proto::OutboxMessage& msg) {
  // Using the client's own id makes this node the sender, because watchers take the sender from
  // the key.
  return PutNodeOutbox(ctx, client, client.GetNodeId(), msg);
}

base::Result<std::string> PutNodeOutbox(const base::Context& ctx, keyvalue::Interface& client,
                                        std::string_view node_id, const proto::OutboxMessage& msg) {
  // The encoding happens before the store is touched, so a message that fails to encode leaves
  // nothing behind.
  auto kv = Prepare(msg, makeUniqueOutboxKey(node_id), logging::SetParent(Logger(), ctx),
                    "failed to marshal outbox message");
  if (!kv) return base::Unexpected(kv.error());
  // Only the value is moved into the call; the key is still needed as the result.
  if (base::Error err = client.Put(StoreContext(ctx), kv->Key, std::move(kv->Value))) {
    return base::Unexpected(err);
  }
  return std::move(kv->Key);
}

base::Result<keyvalue::KeyValue> PrepareOutboxMessage(const proto::OutboxMessage& msg,
                                                      std::string_view node_id) {
  return Prepare(msg, makeUniqueOutboxKey(node_id), Logger(), "failed to marshal outbox message");
}

base::Result<keyvalue::KeyValue> PrepareInboxMessage(const proto::InboxMessage& msg,
                                                     std::string_view node_id) {
  return Prepare(msg, makeUniqueInboxKey(node_id), Logger(), "failed to marshal inbox message");
}

// Value is left empty on purpose, since that is the trim mark. The id must be that of the stored
// message: a new one would add an empty key and leave the message in place.
keyvalue::KeyValue PrepareTrimmedInboxMessage(std::string_view node_id, std::string_view msg_id) {
  keyvalue::KeyValue kv;
  kv.Key = makeInboxKey(node_id, msg_id);
  return kv;
}

keyvalue::KeyValue PrepareTrimmedOutboxMessage(std::string_view node_id, std::string_view msg_id) {
  keyvalue::KeyValue kv;
  kv.Key = makeOutboxKey(node_id, msg_id);
  return kv;
}

base::Error DeleteInboxMessage(const base::Context& ctx, keyvalue::Interface& client,
                               std::string_view msg_id) {
  // The node id comes from the client, so a caller cannot reach another node's inbox from here.
  return client.Delete(StoreContext(ctx), makeInboxKey(client.GetNodeId(), msg_id));
}

base::Error DeleteOutboxMessage(const base::Context& ctx, keyvalue::Interface& client,
                                std::string_view node_id, std::string_view msg_id) {
  return client.Delete(StoreContext(ctx), makeOutboxKey(node_id, msg_id));
}

}  // namespace korvel::mailbox
