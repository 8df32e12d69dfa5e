// Writing and deleting mailbox messages. Every node has an inbox (orders from the master to
// its agent) and an outbox (requests and replies from the node, or from the tool running on
// it, to the master), one message per key: "/ha/korvel/members/inbox/<node>/<msgid>" and
// ".../outbox/<node>/<msgid>". The node id in an outbox key names the sender.
//
// Trimming: a handler writes the results of a message together with the message's own key
// holding the empty value in one PutMultiple (the trimmed item last), so either both or
// neither are stored; the mailbox's watcher then deletes the emptied key, and never delivers
// it. A message that needs no result write is deleted directly.
//
// Every Put/Prepare of a new message draws a fresh message id, so retrying a failed put
// writes a new key. Store errors are returned unchanged (they keep their restart mark).
// Stateless; callable from any thread.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/keyvalue/interface.h"
#include "pkg/korvel/proto/inbox_message.h"
#include "pkg/korvel/proto/outbox_message.h"

namespace korvel::mailbox {

// A fresh random version-4 UUID in its lower-case text form, as message ids are made; also
// the event id of a cluster-wide broadcast. Safe for concurrent use.
std::string NewMessageId();

// PutNodeOutbox with the client's own node id.
base::Result<std::string> PutOutbox(const base::Context& ctx, keyvalue::Interface& client,
                                    const proto::OutboxMessage& msg);
// Writes msg under a fresh key of the node's outbox and returns that key; its deletion tells
// the writer that the master handled (or rejected) the request.
base::Result<std::string> PutNodeOutbox(const base::Context& ctx, keyvalue::Interface& client,
                                        std::string_view node_id, const proto::OutboxMessage& msg);

// The items of a multi-key write (not written here): msg under a fresh key of the node's
// outbox, or of the target node's inbox (msg already stamped with that node's capabilities).
base::Result<keyvalue::KeyValue> PrepareOutboxMessage(const proto::OutboxMessage& msg,
                                                      std::string_view node_id);
base::Result<keyvalue::KeyValue> PrepareInboxMessage(const proto::InboxMessage& msg,
                                                     std::string_view node_id);
// The key of an existing message with the empty value: the trim mark.
keyvalue::KeyValue PrepareTrimmedInboxMessage(std::string_view node_id, std::string_view msg_id);
keyvalue::KeyValue PrepareTrimmedOutboxMessage(std::string_view node_id, std::string_view msg_id);

// Deletes a message of the client's own node's inbox.
base::Error DeleteInboxMessage(const base::Context& ctx, keyvalue::Interface& client,
                               std::string_view msg_id);
base::Error DeleteOutboxMessage(const base::Context& ctx, keyvalue::Interface& client,
                                std::string_view node_id, std::string_view msg_id);

}  // namespace korvel::mailbox
