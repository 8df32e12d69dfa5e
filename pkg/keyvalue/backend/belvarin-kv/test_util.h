// The backend tests' fixture: a stand-in cluster on a fake clock (servers 1-3 on nodes
// a1-a3, server 1 leading) and clients of it made by New, with the local host id set.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <prometheus/text_serializer.h>

#include "pkg/base/text.h"
#include "pkg/instrumentation/metrics.h"
#include "pkg/keyvalue/backend/belvarin-kv/belvarin.h"
#include "sim/testing.h"

namespace korvel::keyvalue::belvarin_kv {

using namespace std::chrono_literals;

class BackendTest : public ::testing::Test {
 protected:
  explicit BackendTest(uint64_t hostId = 26) : fx("belvarin", 24h) {
    sim::SetHostIdForTest(hostId);
  }
  ~BackendTest() override {
    for (auto& c : clients_) c->Close();
    clients_.clear();
    fx.cluster->SetWireTap(nullptr);
    sim::ResetHooksForTest();
  }
  config::BelvarinKVConfig Cfg(std::optional<uint64_t> delay = 0) {
    return config::BelvarinKVConfig{.ClusterName = fx.name, .MasterChangeEventDelay = delay};
  }
  // A started client, closed by the fixture.
  Belvarin& Open(const config::BelvarinKVConfig& cfg) {
    auto r = New(bg, cfg, fx.clock);
    EXPECT_TRUE(r) << r.error().Text();
    if (!r) std::abort();
    clients_.push_back(*r);
    return **r;
  }
  Belvarin& Open() { return Open(Cfg()); }
  // Closes a client of Open before the fixture does.
  void CloseNow(Belvarin& b) {
    for (auto it = clients_.begin(); it != clients_.end(); ++it) {
      if (it->get() == &b) {
        b.Close();
        clients_.erase(it);
        return;
      }
    }
  }

  sim::testing::ClusterFixture fx;
  base::Context bg = base::Background();

 private:
  std::vector<std::shared_ptr<Belvarin>> clients_;
};

// korvel_kvstore_requests_total{req, err}, 0 when absent.
inline double RequestCount(std::string_view req, std::string_view err) {
  instrumentation::Default();
  const std::string text =
      prometheus::TextSerializer().Serialize(instrumentation::DefaultRegistry()->Collect());
  const std::string want = fmt::format("korvel_kvstore_requests_total{{err=\"{}\",req=\"{}\"}} ", err, req);
  for (const auto& l : base::Split(text, "\n")) {
    if (base::HasPrefix(l, want)) return std::stod(l.substr(want.size()));
  }
  return 0;
}

inline std::string QelText(uint32_t code) { return qel_io::qelerr::Make(code).Text(); }

// The next value of ch, failing the test instead of hanging.
template <typename T>
std::optional<T> Next(const base::Chan<T>& ch, base::Duration limit = 20s) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), limit);
  auto v = ch.Recv(ctx);
  cancel();
  EXPECT_TRUE(v.has_value()) << "nothing arrived";
  return v;
}

// Runs f on a thread and waits for it at most `limit`; false when it did not end (the
// thread is then left to finish, the test having failed).
template <typename F>
bool Within(F f, base::Duration limit = 20s) {
  auto fut = std::async(std::launch::async, std::move(f));
  bool ok = fut.wait_for(limit) == std::future_status::ready;
  EXPECT_TRUE(ok) << "did not return in time";
  if (!ok) std::abort();  // a hang must not stall the run
  return ok;
}

}  // namespace korvel::keyvalue::belvarin_kv
