/*
 * Runs List against an in-memory key-value store, once with a mix of good, malformed and expired
 * keys and once with an injected read failure. Both tests capture the log, because the records are
 * checked along with the returned value.
 */
#include "pkg/heartbeat/list.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "pkg/keyvalue/backend/fake/client.h"
#include "pkg/keyvalue/backend/fake/faulty.h"
#include "pkg/logging/capture.h"
#include "pkg/logging/component.h"

namespace korvel::heartbeat {
namespace {

const base::Context kBg = base::Background();

// Gives a visible placeholder for an absent field, so a missing field shows up as a failed
// comparison instead of a null dereference.
std::string TextOf(const logging::Record& r, std::string_view key) {
  const logging::Value* v = r.Find(key);
  return v ? v->Text() : "<none>";
}

TEST(List, NodesWithAWellFormedKeyAreOkOthersSkipped) {
  keyvalue::fake::Client kv;
  const std::string keys[] = {
      "/ha/client/a1/c1/heartbeat",
      "/ha/client/a1/c2/heartbeat",  // a second client of the same node
      "/ha/client/b2/c1/heartbeat",
      "/ha/client/a1/c-3/heartbeat",  // not letters and digits
      "/ha/client/d4/c1/other",       // another last component
      "/ha/clientele/e5/c1/heartbeat",
      "/ha/client/f6/c1/heartbeat",  // expires below
  };
  // Put returns an error that is false on success, hence ASSERT_FALSE.
  for (const auto& k : keys) ASSERT_FALSE(kv.Put(kBg, k, "x"));
  // Expired before List runs, so f6 must appear neither in the result nor among the skipped keys.
  kv.Expire("/ha/client/f6/c1/heartbeat");

  logging::CaptureForTest logs;
  const logging::Entry caller = logging::NewComponent("caller", &kv);
  // The child context carries the caller's logger, from which List takes the "parent" field
  // checked below.
  auto got = List(logging::NewChildContext(kBg, caller), kv);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // a1 has two well-formed keys and one malformed one: it is listed once, and the bad key does not
  // hide the good ones.
  EXPECT_EQ(*got, (std::map<std::string, Status>{{"a1", Ok}, {"b2", Ok}}));

  // A set, so the test does not depend on the order in which the store returns the keys.
  std::set<std::string> skipped;
  for (const auto& r : logs.Find("key has invalid format, ignoring it")) {
    EXPECT_EQ(r.level, logging::Level::Warning);
    EXPECT_EQ(TextOf(r, "component"), "heartbeat");
    EXPECT_EQ(TextOf(r, "parent"), "caller");
    skipped.insert(TextOf(r, "key"));
  }
  EXPECT_EQ(skipped, (std::set<std::string>{"/ha/client/a1/c-3/heartbeat", "/ha/client/d4/c1/other",
                                            "/ha/clientele/e5/c1/heartbeat"}));
}

TEST(List, AFailedReadIsLoggedAndReturnedUnchanged) {
  auto faulty =
      std::make_shared<keyvalue::fake::Faulty>(std::make_shared<keyvalue::fake::Client>());
  // Wrapped as a restart error so that the comparison below is made with a marked error, not a
  // plain one.
  const base::Error boom = keyvalue::NewRestartError(base::New("boom"));
  faulty->Inject(keyvalue::fake::Faulty::Op::Get, {.err = boom});

  logging::CaptureForTest logs;
  auto got = List(kBg, *faulty);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), boom);
  auto recs =
      logs.Find("cannot get initial heartbeat state due to an error in the key-value store client");
  // Exactly one record: the failure is logged once, and its text is that of the inner error.
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].level, logging::Level::Error);
  EXPECT_EQ(TextOf(recs[0], "error"), "boom");
  EXPECT_EQ(TextOf(recs[0], "prefix"), "/ha/client");
}

}  // namespace
}  // namespace korvel::heartbeat
