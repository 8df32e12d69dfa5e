// The kvstore tests' fixture: a client over the stand-in, with the requests it sent.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "marlox-core/kvstore/kvstore.h"
#include "sim/testing.h"

namespace korvel::kvstore {

class KvTest : public ::testing::Test {
 protected:
  explicit KvTest(std::string name = "kv")
      : fx(std::move(name), std::chrono::hours(24)), node(fx.name, fx.clock) {
    kv = Client::NewClient(node.client.get(), fx.clock);
    fx.cluster->SetWireTap([this](const std::string& raw) {
      std::lock_guard<std::mutex> l(mu);
      auto r = sim::Parse(raw);
      sent.push_back(r ? *r : sim::Request{});
    });
  }
  ~KvTest() override {
    EXPECT_FALSE(kv->Close(base::Background()));
    node.Stop();  // every request answered: the taps, which use this fixture, are done
    fx.cluster->SetWireTap(nullptr);
    sim::ResetHooksForTest();
  }
  std::vector<sim::Request> Sent() {
    std::lock_guard<std::mutex> l(mu);
    return sent;
  }
  std::vector<sim::Request> SentOp(uint32_t op) {
    std::vector<sim::Request> out;
    for (auto& r : Sent()) {
      if (r.op == op) out.push_back(r);
    }
    return out;
  }

  sim::testing::ClusterFixture fx;
  sim::testing::Node node;
  std::unique_ptr<Client> kv;
  base::Context bg = base::Background();
  std::mutex mu;
  std::vector<sim::Request> sent;
};

inline std::optional<uint32_t> Code(const base::Error& e) { return qel_io::qelerr::CodeOf(e); }

}  // namespace korvel::kvstore
