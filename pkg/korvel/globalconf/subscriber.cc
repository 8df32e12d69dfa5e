#include "pkg/korvel/globalconf/subscriber.h"

#include <algorithm>

namespace korvel::globalconf {

subscriber::subscriber(std::vector<Param> filter) : filter_(std::move(filter)) {
  std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
  task_ = std::jthread([this](std::stop_token stop) { Run(stop); });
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
  {
    std::lock_guard<std::mutex> l(mu_);
    queue_.push_back(std::move(mine));
  }
  cv_.notify_one();
}

void subscriber::Close() {
  if (!task_.joinable()) return;
  cancel_();
  task_.request_stop();
  task_.join();
  ch_.Close();
}

void subscriber::Run(std::stop_token stop) {
  for (;;) {
    Event next;
    {
      std::unique_lock<std::mutex> l(mu_);
      if (!cv_.wait(l, stop, [&] { return !queue_.empty(); })) return;
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    if (!ch_.Send(ctx_, std::move(next))) return;
  }
}

}  // namespace korvel::globalconf
