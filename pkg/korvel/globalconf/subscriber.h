// subscriber: one subscription to the configuration monitor. Change sets are queued here
// without waiting and a task of the subscription's own hands them, in order, to its
// channel of capacity 1, waiting for the reader as long as it takes; the task runs only
// while changes wait, so an idle subscription costs no thread. So a subscriber that
// is slow to read holds up nobody but itself: not the monitor's task, not other
// subscribers, not an Unsubscribe or a restart of the monitor; and no change is dropped or
// merged while it reads.
// Offer is called by one producer at a time (the monitor, under its subscriber lock);
// Close by the one who removed the subscription; the channel is read by the subscriber.
#pragma once

#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/base/chan.h"
#include "pkg/base/context.h"
#include "pkg/korvel/globalconf/event.h"
#include "pkg/korvel/globalconf/param.h"

namespace korvel::globalconf {

class subscriber {
 public:
  // An empty filter asks for every parameter.
  explicit subscriber(std::vector<Param> filter);
  ~subscriber();
  subscriber(const subscriber&) = delete;
  subscriber& operator=(const subscriber&) = delete;

  const base::Chan<Event>& ch() const { return ch_; }

  // Queues this subscriber's part of a change set (nothing when that part is empty); never
  // waits.
  void Offer(const Event& changes);

  // Ends delivery at once, also in the middle of a send, waits for the task and closes the
  // channel. Undelivered changes are dropped: nobody reads them any more. Idempotent.
  void Close();

 private:
  void Run();

  const std::vector<Param> filter_;
  const base::Chan<Event> ch_{1};
  base::Context ctx_;  // ends at Close, abandoning a send in progress
  base::CancelFunc cancel_;

  // mu_ guards everything below. running_: a delivery task is in its loop; once it has
  // cleared the flag (under mu_) it only returns.
  std::mutex mu_;
  std::deque<Event> queue_;
  bool running_ = false;
  bool closed_ = false;
  std::jthread task_;
};

}  // namespace korvel::globalconf
