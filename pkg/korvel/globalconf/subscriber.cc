/*
 * Queues filtered change sets and delivers them from a task that Offer starts on demand. Run
 * drains the queue and ends once it is empty; running_, changed under mu_, tells Offer whether a
 * new task is needed.
 */
#include "pkg/korvel/globalconf/subscriber.h"

#include <algorithm>

namespace korvel::globalconf {

subscriber::subscriber(std::vector<Param> filter) : filter_(std::move(filter)) {
  std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
}

subscriber::~subscriber() { Close(); }

void subscriber::Offer(const Event& changes) {
  Event mine;
  if (filter_.empty()) {
    mine = changes;
  } else {
    for (const auto& [p, v] : changes) {
      if (std::find(filter_.begin(), filter_.end(), p) != filter_.end()) mine.emplace(p, v);
    }
  }
  if (mine.empty()) return;
  std::lock_guard<std::mutex> l(mu_);
  if (closed_) return;
  queue_.push_back(std::move(mine));
  // A task still in its loop takes mu_ again before leaving and finds the new entry.
  if (running_) return;
  // The previous task, if any, has left its loop; joining it needs nothing we hold.
  if (task_.joinable()) task_.join();
  running_ = true;
  task_ = std::jthread([this] { Run(); });
}

void subscriber::Close() {
  std::jthread task;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return;
    closed_ = true;
    // Moved out so that the join happens without mu_, which Run needs in order to finish.
    task = std::move(task_);
  }
  cancel_();
  if (task.joinable()) task.join();
  ch_.Close();
}

void subscriber::Run() {
  for (;;) {
    Event next;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (queue_.empty() || closed_) {
        running_ = false;
        return;
      }
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    // Sent without holding mu_, so a full channel blocks neither Offer nor Close.
    if (!ch_.Send(ctx_, std::move(next))) {
      std::lock_guard<std::mutex> l(mu_);
      running_ = false;
      return;
    }
  }
}

}  // namespace korvel::globalconf
