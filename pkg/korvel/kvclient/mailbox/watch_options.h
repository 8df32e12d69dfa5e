// The options of a mailbox watcher's Watch. All are off unless given:
//  - WithAll: watch the whole inbox or outbox tree instead of the own node's directory;
//  - WithDeleteTrimmedMessages: delete the trimmed (emptied) messages the watcher meets;
//  - WithStreamInitialMessages: deliver the messages that already exist through the
//    channel instead of returning them from Watch.
// Plain values.
#pragma once

#include <functional>
#include <vector>

namespace korvel::mailbox {

struct ioWatcherOps {
  bool all = false;
  bool deleteTrimmed = false;
  bool streamInitial = false;

  // Runs the options in order.
  void apply(const std::vector<std::function<void(ioWatcherOps&)>>& opts);
};

using WatchOption = std::function<void(ioWatcherOps&)>;
using WatchOptions = std::vector<WatchOption>;

WatchOption WithAll();
WatchOption WithDeleteTrimmedMessages();
WatchOption WithStreamInitialMessages();

}  // namespace korvel::mailbox
