// Test-only checks of watches, for every backend.
//
// NextEvent: the next event, failing the test instead of hanging when none comes.
// ExpectPerKeyOrder: reads the events of writers that each wrote their own key "<prefix><t>" with
// the values 0, 1, ... and a shared key "<prefix>shared", and checks that every key's
// generations rise and every own key's values come in order. Returns each key's last
// generation.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "pkg/base/chan.h"
#include "pkg/base/context.h"

#include "pkg/keyvalue/key_value.h"

namespace korvel::keyvalue::fake {

inline KeyWatchEvent NextEvent(const base::Chan<KeyWatchEvent>& ch) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(20));
  auto ev = ch.Recv(ctx);
  cancel();
  EXPECT_TRUE(ev.has_value()) << "no event";
  return ev.value_or(KeyWatchEvent{.Type = WatchError});
}

inline std::map<std::string, uint64_t> ExpectPerKeyOrder(
    const std::function<KeyWatchEvent()>& next, const std::string& prefix, int events) {
  std::map<std::string, uint64_t> lastGen;
  std::map<std::string, int> lastOwn;
  for (int n = 0; n < events; ++n) {
    auto ev = next();
    EXPECT_TRUE(ev.KV);
    if (!ev.KV) break;
    EXPECT_GT(ev.KV->Generation, lastGen[ev.KV->Key]) << ev.KV->Key;
    lastGen[ev.KV->Key] = ev.KV->Generation;
    if (ev.KV->Key != prefix + "shared") {
      int v = std::stoi(ev.KV->Value);
      EXPECT_EQ(v, lastOwn.contains(ev.KV->Key) ? lastOwn[ev.KV->Key] + 1 : 0);
      lastOwn[ev.KV->Key] = v;
    }
  }
  return lastGen;
}

}  // namespace korvel::keyvalue::fake
