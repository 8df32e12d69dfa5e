#include "pkg/korvel/monitor/worker_pool.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <set>

#include "pkg/logging/capture.h"
#include "pkg/scripting/fake.h"

namespace korvel::monitor {
namespace {

TEST(WorkerPoolTest, RunsTaskWithResourceEnvironmentAndAnswers) {
  struct Case {
    base::Error result;
    const char* record;
    logging::Level level;
  };
  for (const Case& c :
       {Case{nullptr, "resource action succeded", logging::Level::Info},
        Case{base::New("exit 3"), "resource action failed", logging::Level::Error}}) {
    scripting::FakeScripts scripts;
    scripts.QueueResult(c.result);
    logging::CaptureForTest cap;
    actionWorkerPool pool(base::Background(), scripts, logging::Entry(), 2);
    base::Chan<actionResult> out(0);
    ASSERT_TRUE(
        pool.input().Send(actionTask{"nfs-a", "/exports/a", "relocate", {"BROKEN=0"}, out}));
    auto call = scripts.calls.Recv();
    ASSERT_TRUE(call);
    EXPECT_EQ(call->name, "relocate");
    EXPECT_EQ(call->ops.Environment,
              (std::vector<std::string>{"RESOURCE=nfs-a", "RESOURCE_PATH=/exports/a", "BROKEN=0"}));
    // worker() passes the environment as its one option, so ExecuteAll keeps its false value.
    EXPECT_FALSE(call->ops.ExecuteAll);
    auto res = out.Recv();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->ResourceId, "nfs-a");
    EXPECT_EQ(res->Error, c.result);
    // No waiting is needed here, because the worker logs before it sends the answer just received.
    auto recs = cap.Find(c.record);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].level, c.level);
    EXPECT_EQ(recs[0].Find("resource_id")->Text(), "nfs-a");
    EXPECT_EQ(recs[0].Find("action")->Text(), "relocate");
    // The error field belongs to the failing branch alone: absent for the null result, present for
    // "exit 3".
    EXPECT_EQ(recs[0].Find("error") != nullptr, static_cast<bool>(c.result));
    pool.stop();
  }
}

TEST(WorkerPoolTest, WorkersRunInParallel) {
  scripting::FakeScripts scripts;
  // A held script keeps its worker busy, so the third Send below can complete only if a third
  // worker is free to take it.
  scripts.HoldCalls();
  actionWorkerPool pool(base::Background(), scripts, logging::Entry(), 3);
  base::Chan<actionResult> out(0);
  for (const char* id : {"r-1", "r-2", "r-3"}) {
    ASSERT_TRUE(pool.input().Send(actionTask{id, "/p", "unregister", {}, out}));
  }
  // All three scripts are running at once before any is released.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(scripts.calls.Recv());
  // A set, because the order in which the released scripts answer is not fixed.
  std::set<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(scripts.release.Send(base::Unit{}));
    ids.insert(out.Recv()->ResourceId);
  }
  EXPECT_EQ(ids, (std::set<std::string>{"r-1", "r-2", "r-3"}));
}

TEST(WorkerPoolTest, ASendWaitsForAFreeWorker) {
  scripting::FakeScripts scripts;
  scripts.HoldCalls();
  actionWorkerPool pool(base::Background(), scripts, logging::Entry(), 1);
  base::Chan<actionResult> out(1);
  for (int round = 0; round < 2; ++round) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(30));
    ASSERT_TRUE(pool.input().Send(ctx, actionTask{"r-1", "/p", "relocate", {}, out}));
    ASSERT_TRUE(scripts.calls.Recv(ctx));
    // The one worker runs a script: nobody takes a second task.
    EXPECT_FALSE(pool.input().TrySend(actionTask{"r-2", "/p", "relocate", {}, out}));
    ASSERT_TRUE(scripts.release.Send(ctx, base::Unit{}));
    ASSERT_TRUE(out.Recv(ctx));
  }
}

TEST(WorkerPoolTest, StopEndsRunningScriptsAndBlockedAnswers) {
  scripting::FakeScripts scripts;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  actionWorkerPool pool(ctx, scripts, logging::Entry(), 2);
  base::Chan<actionResult> nobody_reads(0);
  ASSERT_TRUE(pool.input().Send(actionTask{"r-1", "/p", "relocate", {}, nobody_reads}));
  ASSERT_TRUE(scripts.calls.Recv());
  // Holding starts only after r-1 has reached its script, since r-2 alone is meant to be held.
  scripts.HoldCalls();
  ASSERT_TRUE(pool.input().Send(actionTask{"r-2", "/p", "relocate", {}, nobody_reads}));
  ASSERT_TRUE(scripts.calls.Recv());
  // One worker waits on an answer nobody reads, the other on a held script: the parent
  // context's end releases both.
  cancel();
  // stop() joins both threads, so the test would hang here if either wait ignored the cancelled
  // context.
  pool.stop();
  // With the workers joined nobody receives, and a channel without a buffer cannot take a task on
  // its own.
  EXPECT_FALSE(pool.input().TrySend(actionTask{}));
}

TEST(WorkerPoolTest, OneWorkerPerProcessor) {
  // Pinned to one processor, as a service manager or a container may start the daemon.
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  // Picks the lowest processor in the current mask, as processor 0 may not be in it.
  int first = 0;
  while (!CPU_ISSET(first, &saved)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  scripting::FakeScripts scripts;
  auto pool = newActionWorkerPool(base::Background(), scripts, logging::Entry());
  // The pool counted processors while it was built, so the mask can be restored before the check;
  // later tests then do not run pinned.
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(pool->size(), 1u);
}

}  // namespace
}  // namespace korvel::monitor
