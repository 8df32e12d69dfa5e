/*
 * Builds the inbox messages that the master sends to nodes, and holds the loop's constructor. The
 * prepare methods gather key-value items through AppendInboxMessage and return them unwritten, so
 * the caller decides when they reach the store; notifyBroadcast is the one that writes its items
 * here, in a single multi-key write. Each message carries the capabilities its recipient
 * announced, cut down to the supported ones. Recipients of a broadcast come from the heartbeat
 * cache, while annotations and addresses come from the cluster state in s_, so the two may
 * disagree about a node.
 */
#include "pkg/korvel/monitor/master_messages.h"

#include <fmt/format.h>

#include "pkg/keyvalue/client/put_multiple.h"
#include "pkg/korvel/kvclient/conversion/conversion.h"
#include "pkg/korvel/kvclient/mailbox/mailbox.h"
#include "pkg/korvel/monitor/config_monitor.h"
#include "pkg/korvel/proto/inbox_message.h"
#include "pkg/logging/component.h"

namespace korvel::monitor {
namespace {

// Changes ASCII letters only, whatever the locale; digits, underscores and other bytes stay, so
// "node_down2" becomes "NODE_DOWN2".
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Joins the resource names for log fields as "a, b", in the map's own order; an empty map gives an
// empty string.
std::string Names(const scheduler::Resources& rs) {
  std::string out;
  for (const auto& [name, r] : rs) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

// What the node announced; "basic" alone for an unregistered node or one without the
// annotation (a present empty one announces nothing).
proto::Capabilities Announced(const globalstate::Node* n) {
  if (n == nullptr) return proto::BaseCapabilities();
  auto it = n->Annotations.find(proto::kAnnotationNodeCapabilities);
  if (it == n->Annotations.end()) return proto::BaseCapabilities();
  return proto::NewCapabilitiesFromString(it->second);
}

}  // namespace

// Runs fill once, before the message is encoded and before returning, so callers may capture
// locals by reference. On an error items keeps what it held before the call.
base::Error AppendInboxMessage(InboxItems& items, proto::Capabilities caps, std::string_view type,
                               std::string_view to,
                               const std::function<void(proto::InboxData&)>& fill) {
  proto::InboxMessage msg = proto::NewInboxMessage(std::move(caps), std::string(type));
  fill(msg.Data);
  auto item = mailbox::PrepareInboxMessage(msg, to);
  if (!item) return item.error();
  items.push_back(std::move(*item));
  return nullptr;
}

// The order comes from the supported list, not from the announcement, and duplicates are dropped:
// with a and b supported, an announced b, x, a gives a, b. Nothing in common gives an empty list.
proto::Capabilities StampCapabilities(const proto::Capabilities& announced) {
  proto::Capabilities out;
  for (const auto& c : proto::SupportedCapabilities()) {
    if (announced.Contain(c) && !out.Contain(c)) out.push_back(c);
  }
  return out;
}

// A null seam pointer falls back to the process-wide default. s_ is built from client_, clock_ and
// metrics_, so the class must declare those members before it: members are initialized in
// declaration order, not in the order of this list.
MasterLoop::MasterLoop(std::shared_ptr<keyvalue::Interface> client,
                       std::shared_ptr<heartbeat::Watcher> hb, scripting::Interface& scripts,
                       MasterLoopSeams seams)
    : client_(std::move(client)),
      hbWatcher_(std::move(hb)),
      scripts_(scripts),
      clock_(seams.Clock ? *seams.Clock : base::SystemClock()),
      configMon_(seams.ConfigMonitor ? *seams.ConfigMonitor : GlobalConfigMonitor()),
      metrics_(seams.Metrics ? *seams.Metrics : instrumentation::Default()),
      newCrashProcessor_(std::move(seams.NewCrashProcessor)),
      newAgentSyncer_(std::move(seams.NewAgentSyncer)),
      log_(logging::NewComponent("master_loop", this)),
      s_(client_, clock_, master::StateOptions{.metrics = &metrics_}) {}

// Sets ctx_ as well as loading the state, because notifyBroadcast writes with ctx_.
base::Error MasterLoop::LoadForTest(const base::Context& ctx) {
  ctx_ = ctx;
  return s_.Load(ctx);
}

// A node counts as online only while its cached heartbeat status is Ok; whether it is registered
// in the cluster state isn't checked here.
std::vector<std::string> MasterLoop::getOnlineNodes() const {
  std::vector<std::string> ids;
  for (const auto& [id, e] : hbWatcher_->GetCache()) {
    if (e.Status == heartbeat::Ok) ids.push_back(id);
  }
  log_.WithField("online_node_ids", logging::Value::Strings(ids)).Debug("online nodes");
  return ids;
}

// Starts from the answer for an unregistered node, which stands if the callback does not run.
proto::Capabilities MasterLoop::stampFor(std::string_view nodeId) const {
  proto::Capabilities announced = Announced(nullptr);
  s_.ReadNode(nodeId, [&](const globalstate::Node& n) { announced = Announced(&n); });
  return StampCapabilities(announced);
}

// One message per online node, all with the same environment. The first failure discards the whole
// list.
base::Result<InboxItems> MasterLoop::prepareBroadcast(
    std::string_view sourceId, std::string_view sourceAddress, std::string_view event,
    const std::vector<std::string>& extraEnv) const {
  const std::vector<std::string> online = getOnlineNodes();
  std::vector<proto::Capabilities> caps;
  caps.reserve(online.size());
  // One read covers all recipients, so their capabilities come from the same view of the state. An
  // entry is added even for an ID missing there, which keeps caps[i] paired with online[i].
  s_.Read([&](const globalstate::Cluster& c) {
    for (const auto& id : online) {
      auto n = c.Nodes.find(id);
      caps.push_back(StampCapabilities(Announced(n == c.Nodes.end() ? nullptr : &n->second)));
    }
  });
  // Generated once, outside the loop, so every recipient sees the same EVENT_ID.
  const std::string eventId = mailbox::NewMessageId();
  std::vector<std::string> env = {"EVENT_ID=" + eventId, "EVENT=" + Upper(event),
                                  "SRC_NODE_ID=" + std::string(sourceId),
                                  "SRC_NODE_IP=" + std::string(sourceAddress)};
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  InboxItems items;
  for (size_t i = 0; i < online.size(); ++i) {
    base::Error err = AppendInboxMessage(items, caps[i], proto::kExecuteRequest, online[i],
                                         [&](proto::InboxData& d) {
                                           d.ExecuteRequest = proto::ExecuteRequest{"notify", env};
                                         });
    if (err) return base::Unexpected(err);
  }
  return items;
}

// If the source is not in the state, address stays empty and the messages still go out with a bare
// "SRC_NODE_IP=".
base::Error MasterLoop::notifyBroadcast(std::string_view sourceId, std::string_view event,
                                        const std::vector<std::string>& extraEnv) const {
  std::string address;
  s_.ReadNode(sourceId, [&](const globalstate::Node& n) { address = n.Address; });
  auto items = prepareBroadcast(sourceId, address, event, extraEnv);
  if (!items) return items.error();
  // With no node online there is nothing to write, which counts as success.
  if (items->empty()) return nullptr;
  return keyvalue::client::PutMultiple(ctx_, *client_, *items);
}

// Addressed to the targets: if n1's resources a and b go to n2 and c goes to n3, n2 and n3 get one
// message each, both naming n1 as the source.
base::Result<InboxItems> MasterLoop::prepareRelocateRequests(std::string_view sourceId,
                                                             const scheduler::Decision& d) const {
  InboxItems items;
  for (const auto& [target, resources] : d.Relocation) {
    log_.WithFields({{"target_node_id", target}, {"resources", Names(resources)}})
        .Info("relocate resources");
    base::Error err = AppendInboxMessage(
        items, stampFor(target), proto::kRelocateRequest, target, [&](proto::InboxData& m) {
          m.RelocateRequest = proto::RelocateRequest{std::string(sourceId),
                                                     conversion::MakeStoredResources(resources)};
        });
    if (err) return base::Unexpected(err);
  }
  return items;
}

// The counterpart of prepareRelocateRequests, addressed to the source: in the same example n1 gets
// two messages, one naming n2 with a and b, the other naming n3 with c. The capabilities are
// therefore those of the source, not of the target.
base::Result<InboxItems> MasterLoop::prepareUnregisterRequests(std::string_view sourceId,
                                                               const scheduler::Decision& d) const {
  InboxItems items;
  for (const auto& [target, resources] : d.Relocation) {
    log_.WithFields({{"source_node_id", sourceId}, {"resources", Names(resources)}})
        .Info("unregister resources");
    base::Error err = AppendInboxMessage(
        items, stampFor(sourceId), proto::kUnregisterRequest, sourceId, [&](proto::InboxData& m) {
          m.UnregisterRequest =
              proto::UnregisterRequest{target, conversion::MakeStoredResources(resources)};
        });
    if (err) return base::Unexpected(err);
  }
  return items;
}

// Returns a list with a single item, addressed to the node and carrying the client ID in its body.
base::Result<InboxItems> MasterLoop::prepareAgentInitReply(std::string_view nodeId,
                                                           std::string_view clientId) const {
  log_.WithFields({{"node_id", nodeId}, {"client_id", clientId}})
      .Info("agent initialization reply");
  InboxItems items;
  base::Error err = AppendInboxMessage(
      items, stampFor(nodeId), proto::kAgentInitReply, nodeId, [&](proto::InboxData& m) {
        m.AgentInitReply = proto::AgentInitReply{std::string(clientId)};
      });
  if (err) return base::Unexpected(err);
  return items;
}

}  // namespace korvel::monitor
