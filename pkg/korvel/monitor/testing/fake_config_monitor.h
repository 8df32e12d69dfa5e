// FakeConfigMonitor: a test double of the cluster-wide configuration monitor. Values are set
// by the test; Push changes them and delivers the change to every subscriber of one of its
// parameters (a blocking send, as the real monitor's subscribers must keep reading).
#pragma once

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include "pkg/korvel/globalconf/monitor.h"

namespace korvel::monitor::testing {

class FakeConfigMonitor : public globalconf::Monitor {
 public:
  base::Error Start(const base::Context&, std::shared_ptr<keyvalue::Interface>) override {
    return nullptr;
  }
  void Stop() override {}
  base::Chan<globalconf::Event> Subscribe(std::vector<globalconf::Param> params = {}) override {
    std::lock_guard<std::mutex> l(mu_);
    base::Chan<globalconf::Event> ch(1);
    subs_.push_back({ch, std::move(params)});
    subscribed_.notify_all();
    return ch;
  }
  void Unsubscribe(const base::Chan<globalconf::Event>& ch) override {
    std::lock_guard<std::mutex> l(mu_);
    std::erase_if(subs_, [&](const Sub& s) { return s.ch == ch; });
    ch.Close();
  }
  globalconf::Value Value(globalconf::Param p) override {
    std::lock_guard<std::mutex> l(mu_);
    auto it = values_.find(p);
    return it == values_.end() ? globalconf::Value() : it->second;
  }
  void Set(globalconf::Param p, globalconf::Value v) {
    std::lock_guard<std::mutex> l(mu_);
    values_[p] = std::move(v);
  }
  size_t Subscribers() {
    std::lock_guard<std::mutex> l(mu_);
    return subs_.size();
  }
  // Blocks until a subscription to p is active (Push reaches only current ones).
  void BlockUntilSubscribed(globalconf::Param p) {
    std::unique_lock<std::mutex> l(mu_);
    subscribed_.wait(l, [&] {
      return std::any_of(subs_.begin(), subs_.end(), [&](const Sub& s) {
        return s.params.empty() ||
               std::find(s.params.begin(), s.params.end(), p) != s.params.end();
      });
    });
  }
  void Push(globalconf::Event ev) {
    std::vector<std::pair<base::Chan<globalconf::Event>, globalconf::Event>> targets;
    {
      std::lock_guard<std::mutex> l(mu_);
      for (auto& [p, v] : ev) values_[p] = v;
      for (auto& s : subs_) {
        globalconf::Event mine;
        for (auto& [p, v] : ev) {
          if (s.params.empty() ||
              std::find(s.params.begin(), s.params.end(), p) != s.params.end()) {
            mine[p] = v;
          }
        }
        if (!mine.empty()) targets.emplace_back(s.ch, std::move(mine));
      }
    }
    for (auto& [ch, mine] : targets) ch.Send(mine);
  }

 private:
  struct Sub {
    base::Chan<globalconf::Event> ch;
    std::vector<globalconf::Param> params;
  };
  std::mutex mu_;
  std::condition_variable subscribed_;
  std::map<globalconf::Param, globalconf::Value> values_;
  std::vector<Sub> subs_;
};

}  // namespace korvel::monitor::testing
