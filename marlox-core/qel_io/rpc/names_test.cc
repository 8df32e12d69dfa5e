/*
 * Pins down the fixed texts of roles, states and error codes, and the rules of the wait table and
 * of message reference counts. Misuse of these ends the process, so it is checked with death
 * tests; the normal wake-up has a test of its own.
 */
#include <gtest/gtest.h>

#include "marlox-core/qel_io/qelerr/error.h"
#include "marlox-core/qel_io/rpc/rpc.h"
#include "marlox-core/qel_io/utils/wait.h"
#include "sim/testing.h"

namespace korvel::qel_io::rpc {
namespace {

// Values outside the named range, including the negative state, must print their number instead of
// failing.
TEST(Names, RolesAndStates) {
  const std::pair<int, const char*> roles[] = {{0, "TEST"}, {1, "CLNT"}, {2, "CS"},
                                               {3, "MDS"},  {4, "TOOL"}, {5, "SVC"},
                                               {6, "<unknown role 6>"}, {255, "<unknown role 255>"}};
  for (auto [r, name] : roles) EXPECT_EQ(String(static_cast<Role_t>(r)), name);
  const std::pair<int, const char*> states[] = {
      {0, "UNCONN"},   {1, "CONNECT"}, {2, "AUTH"},  {3, "AUTHWAIT"}, {4, "APPWAIT"},
      {5, "WORK"},     {6, "HOLDDOWN"}, {7, "ABORT"}, {8, "DESTROY"},
      {9, "<unknown state 9>"}, {-1, "<unknown state -1>"}};
  for (auto [s, name] : states) EXPECT_EQ(String(static_cast<EpState_t>(s)), name);
}

TEST(Names, ErrorTexts) {
  EXPECT_FALSE(qelerr::Make(0));
  const std::pair<uint32_t, const char*> cases[] = {
      {1, "qel error 1: out of memory"},       {2, "qel error 2: malformed message"},
      {8, "qel error 8: no such key"},         {9, "qel error 9: connection lost"},
      {13, "qel error 13: watch timed out"},   {34, "qel error 34: client shut down"},
      {40, "qel error 40: not the leader"},    {70, "qel error 70: key exists"},
      {203, "qel error 203: generation mismatch"}, {1107, "qel error 1107: system error"},
      {999, "qel error 999: unknown error"}};
  for (auto [code, text] : cases) {
    base::Error e = qelerr::Make(code);
    EXPECT_EQ(e.Text(), text);
    // The code must still be found after the error has been wrapped in another one.
    EXPECT_EQ(qelerr::CodeOf(base::Wrap(e, "wrapped")), code);
  }
  EXPECT_EQ(qelerr::CodeOf(base::New("other")), std::nullopt);
}

TEST(NamesDeathTest, ProgrammingErrorsAbort) {
  // The fixture has threads running, and this style starts the test binary afresh for the dying
  // child instead of just forking.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  sim::testing::ClusterFixture fx("death");
  sim::testing::Node n(fx.name, fx.clock);
  // Returns a message whose count is already 0. A further Get therefore reports 1 and a further
  // Release reports -1, as the expected texts below show.
  auto released = [&] {
    auto m = n.client->AllocMsg(sim::kMsgType, 200);
    (*m)->Release();
    return *m;
  };
  int key = 0;
  struct Case {
    const char* name;
    std::function<void()> fn;
    const char* text;
  };
  const Case cases[] = {
      {"second event", [&] {
         auto t = utils::NewWaitCluster();
         t->NewEvent(&key);
         // The first event is still waiting under this key, so a second one is refused.
         t->NewEvent(&key);
       }, "Wait event already exists"},
      {"wake-up without event", [&] { utils::NewWaitCluster()->Wakeup(&key); },
       "Wait event not found"},
      {"get after release", [&] { released()->Get(); },
       "getting already released message, refCnt: 1"},
      {"second release", [&] { released()->Release(); },
       "releasing already released message, refCnt: -1"},
  };
  for (const auto& c : cases) EXPECT_DEATH(c.fn(), c.text) << c.name;
}

// The event is registered before the waker starts, so the wake-up finds it whichever thread runs
// first.
TEST(WaitCluster, WakesTheWaiterOnce) {
  auto t = utils::NewWaitCluster();
  int key = 0;
  auto ev = t->NewEvent(&key);
  EXPECT_EQ(ev->Key(), reinterpret_cast<uintptr_t>(&key));
  std::jthread waker([&] { t->Wakeup(&key); });
  ev->Wait();
  EXPECT_TRUE(ev->WaitChan().Drained());
  waker.join();
  // Would abort if the wake-up had left the old event in the table.
  t->NewEvent(&key);  // the key is free again
}

}  // namespace
}  // namespace korvel::qel_io::rpc
