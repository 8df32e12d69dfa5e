/*
 * Supplies the inbox half of a watcher: io_ owns the store watch and the task, and calls back into
 * makeEvent through the sink passed as *this. Messages found by the first read are gathered in
 * Watch's vector or, when streamed, sent on the channel like later ones. Both ways decode with the
 * same makeEvent.
 */
#include "pkg/korvel/kvclient/mailbox/inbox_watcher.h"

#include <utility>

#include "pkg/korvel/kvclient/codec.h"
#include "pkg/korvel/kvclient/keygen.h"

namespace korvel::mailbox {

InboxWatcher::InboxWatcher(const base::Context& ctx, std::shared_ptr<keyvalue::Interface> client)
    : io_(ctx, std::move(client), "inbox_watcher", kvclient::KeyGen::kInboxPrefix, *this) {}

// Joins the task before any member is destroyed, since the task calls makeEvent; it also closes
// the channel, which io_'s own destructor does not do.
InboxWatcher::~InboxWatcher() { Close(); }

base::Result<std::vector<proto::InboxEvent>> InboxWatcher::Watch(const WatchOptions& opts) {
  std::vector<proto::InboxEvent> existing;
  if (base::Error err = io_.watch(opts, collector(existing))) return base::Unexpected(err);
  return existing;
}

void InboxWatcher::Close() { io_.close(); }

std::optional<proto::InboxEvent> InboxWatcher::makeEvent(const keyvalue::KeyValue& kv) {
  proto::InboxEvent ev;
  if (base::Error err = kvclient::Unmarshal(kv.Value, ev.Msg)) {
    io_.logger()
        .WithFields({{"error", err}, {"key", kv.Key}})
        .Error("failed to unmarshal inbox event from key");
    return std::nullopt;
  }
  // The id is the text after the last slash: a key ending in "/n1/m1" gives "m1".
  const size_t slash = kv.Key.rfind('/');
  ev.Id = slash == std::string::npos ? kv.Key : kv.Key.substr(slash + 1);
  ev.Generation = kv.Generation;
  return ev;
}

std::unique_ptr<InboxWatcher> NewInboxWatcher(const base::Context& ctx,
                                              std::shared_ptr<keyvalue::Interface> client) {
  return std::make_unique<InboxWatcher>(ctx, std::move(client));
}

}  // namespace korvel::mailbox
