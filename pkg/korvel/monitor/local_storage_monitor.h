// LocalStorageMonitor: turns the metadata-server membership that the main client reports
// into events that say only what changed for this node's own server: its status and, while
// it leads, its endpoint (a leader without endpoints has the empty endpoint). The first
// state compared against is (down, ""). A failed membership watch is re-established; when
// that fails, or the watch ends with a context error, the error is reported on Error() and
// the monitor ends. Start and Stop are called by the owner (the active loop), one at a time;
// Chan and Error may be read from any task.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "pkg/base/chan.h"
#include "pkg/base/context.h"
#include "pkg/keyvalue/interface.h"
#include "pkg/keyvalue/member.h"
#include "pkg/logging/logger.h"

namespace korvel::monitor {

struct LocalMemberEvent {
  keyvalue::MemberStatus Status = keyvalue::MemberStatusDown;
  std::string Endpoint;  // set only while leading
  bool operator==(const LocalMemberEvent&) const = default;
};

class LocalStorageMonitor {
 public:
  explicit LocalStorageMonitor(std::shared_ptr<keyvalue::Interface> client);
  ~LocalStorageMonitor();

  base::Error Start(const base::Context& ctx);
  void Stop();
  base::Chan<LocalMemberEvent> Chan() const { return eventch_; }
  base::Chan<base::Error> Error() const { return errorch_; }

 private:
  base::Error startMemberWatcher();
  void stopMemberWatcher();
  void run();

  const base::Chan<LocalMemberEvent> eventch_{1};
  const base::Chan<base::Error> errorch_{1};
  const logging::Entry log_;

  // Set by Start; afterwards touched only by the task, which Stop joins.
  std::shared_ptr<keyvalue::Interface> client_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::unique_ptr<keyvalue::MemberWatcher> memberWatcher_;
  std::jthread task_;
};

std::unique_ptr<LocalStorageMonitor> NewStorageMonitor(std::shared_ptr<keyvalue::Interface> client);

}  // namespace korvel::monitor
