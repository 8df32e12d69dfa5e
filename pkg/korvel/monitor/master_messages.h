// MasterLoop, as far as the master's inbox messages need it: the fields the message builders
// read (context, state, key-value client, all-node heartbeat watcher, configuration monitor,
// logger) and the builders themselves. The loop's start, stop and main task come with the
// master loop proper; until then the daemon runs the stand-in of master_loop.h.
//
// Every builder returns prepared store items (not written) for the caller's own multi-key
// write, except notifyBroadcast, which writes its items alone. Each message is stamped with
// the capabilities its recipient announced, filtered by this build's table. The cluster
// state is read only through the state's read lock, once per message (once per broadcast);
// no lock is held while building or writing.
//
// Threads: the builders run on the master loop's task, and notifyBroadcast also on the
// per-crash tasks at the same time.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/heartbeat/watcher.h"
#include "pkg/keyvalue/interface.h"
#include "pkg/korvel/globalconf/monitor.h"
#include "pkg/korvel/monitor/master/state.h"
#include "pkg/korvel/monitor/scheduler/scheduler.h"
#include "pkg/korvel/proto/capabilities.h"
#include "pkg/korvel/proto/inbox_message.h"
#include "pkg/logging/logger.h"

namespace korvel::monitor {

using InboxItems = std::vector<keyvalue::KeyValue>;

class MasterLoop {
 public:
  // The heartbeat watcher and the configuration monitor are borrowed; the state starts
  // empty, bound to the client.
  MasterLoop(std::shared_ptr<keyvalue::Interface> client, std::shared_ptr<heartbeat::Watcher> hb,
             globalconf::Monitor& configMon, base::Clock& clock);
  MasterLoop(const MasterLoop&) = delete;
  MasterLoop& operator=(const MasterLoop&) = delete;

  // An unstarted loop working under ctx with its state loaded from the store.
  base::Error LoadForTest(const base::Context& ctx);
  master::State& StateForTest() { return s_; }

  // The node ids whose heartbeat is Ok, in no fixed order.
  std::vector<std::string> getOnlineNodes() const;

  // One execute_request "notify" per online node (registered or not), sharing one event id.
  base::Result<InboxItems> prepareBroadcast(std::string_view sourceId,
                                            std::string_view sourceAddress, std::string_view event,
                                            const std::vector<std::string>& extraEnv) const;
  // prepareBroadcast with the source's address from the state, written in one multi-key
  // write; nothing online: success without a write.
  base::Error notifyBroadcast(std::string_view sourceId, std::string_view event,
                              const std::vector<std::string>& extraEnv) const;
  // One relocate_request per target of the decision, to the target's inbox.
  base::Result<InboxItems> prepareRelocateRequests(std::string_view sourceId,
                                                   const scheduler::Decision& d) const;
  // One unregister_request per target of the decision, to the source's inbox.
  base::Result<InboxItems> prepareUnregisterRequests(std::string_view sourceId,
                                                     const scheduler::Decision& d) const;
  base::Result<InboxItems> prepareAgentInitReply(std::string_view nodeId,
                                                 std::string_view clientId) const;
  // The orders for a crashed node (reboot, execute or problem report) and the master's own
  // problem-report request: zero, one or two items, the crashed node's first.
  base::Result<InboxItems> prepareRebootRequest(std::string_view crashedId, bool reboot,
                                                base::Time eventTime) const;

 private:
  // The supported capabilities the node announced, in the table's order; "basic" alone for
  // an unregistered node or one without the annotation.
  proto::Capabilities stampFor(std::string_view nodeId) const;

  base::Context ctx_;
  const std::shared_ptr<keyvalue::Interface> client_;
  const std::shared_ptr<heartbeat::Watcher> hbWatcher_;
  globalconf::Monitor& configMon_;
  base::Clock& clock_;
  const logging::Entry log_;
  master::State s_;
};

// Appends a message of the type with the payload fill sets, for the inbox of node `to`; the
// encoding error of the message, with nothing appended.
base::Error AppendInboxMessage(InboxItems& items, proto::Capabilities caps, std::string_view type,
                               std::string_view to,
                               const std::function<void(proto::InboxData&)>& fill);

// The supported table's entries that occur in announced, in the table's order, each once.
proto::Capabilities StampCapabilities(const proto::Capabilities& announced);

}  // namespace korvel::monitor
