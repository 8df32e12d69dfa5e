/*
 * Turns an agent's outbox message into a store item and renders payloads as text for log fields.
 */
#include "pkg/korvel/monitor/outbox_item.h"

#include "pkg/korvel/kvclient/codec.h"
#include "pkg/korvel/kvclient/mailbox/mailbox.h"
#include "pkg/korvel/kvclient/records.h"

namespace korvel::monitor {

base::Result<keyvalue::KeyValue> prepareAgentOutboxItem(const globalstate::Cluster& state,
                                                        proto::OutboxMessage msg,
                                                        const std::string& node_id) {
  // msg is the function's own copy, so the caller's message keeps its capabilities.
  msg.Capabilities = proto::SupportedCapabilities().Intersection(state.Capabilities);
  return mailbox::PrepareOutboxMessage(msg, node_id);
}

template <typename T>
std::string payloadText(const T& payload) {
  auto text = kvclient::EncodeJSON(payload);
  // An encoding failure becomes the text itself, so log calls need no error path.
  if (!text) return text.error().Text();
  if (!text->empty() && text->back() == '\n') text->pop_back();
  return *text;
}

// The template body is visible only here; a payload type without an instantiation below fails to
// link.
template std::string payloadText(const proto::RelocateRequest&);
template std::string payloadText(const proto::UnregisterRequest&);
template std::string payloadText(const proto::ExecuteRequest&);
template std::string payloadText(const proto::InboxMessage&);

}  // namespace korvel::monitor
