/*
 * Checks that library records reach the installed handler on a thread other than the test's, and
 * that the level filters them. The handler copies records into a channel, which the test drains up
 * to an end marker.
 */
#include "marlox-core/qel_io/log/log.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "marlox-core/qel_io/profiler/profiler.h"
#include "pkg/base/chan.h"
#include "sim/testing.h"

namespace korvel::qel_io::log {
namespace {

struct Record {
  uint8_t level;
  std::string text;
  std::thread::id thread;
};

TEST(LogBridge, HandsLibraryRecordsToTheHandlerOnTheLibraryThread) {
  sim::testing::ClusterFixture fx("log");
  sim::testing::Node n(fx.name, fx.clock);
  base::Chan<Record> got(8);
  SetHandler([got](uint8_t level, std::string_view text) {
    // The text is copied because the view points into a string that goLogHandler destroys after
    // the call.
    got.TrySend(Record{level, std::string(text), std::this_thread::get_id()});
  });
  profiler::Enable(false);
  int old = Level();
  SetLevel(1);
  EXPECT_EQ(Level(), 1);
  EXPECT_EQ(get_level(), 1);
  struct Case {
    int level;
    const char* text;
    bool passes;
  };
  // At level 1 the record of level 2 is dropped. 0x101 arrives as 1, since log_handler keeps the
  // low 8 bits.
  const Case cases[] = {{0, "an error", true}, {2, "some info", false}, {1, "a warning", true},
                        {0x101, "level beyond 8 bits", true}};
  for (const auto& c : cases) sim::EmitLogForTest(n.Proc(), c.level, c.text);
  // Level 0 passes the filter, so the loop below is sure to end.
  sim::EmitLogForTest(n.Proc(), 0, "end");
  std::vector<std::string> texts;
  for (;;) {
    auto r = got.Recv();
    ASSERT_TRUE(r);
    EXPECT_NE(r->thread, std::this_thread::get_id());
    if (r->text == "end") break;
    texts.push_back(std::to_string(r->level) + " " + r->text);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"0 an error", "1 a warning",
                                             "1 level beyond 8 bits"}));
  SetLevel(old);
  SetHandler(nullptr);
}

}  // namespace
}  // namespace korvel::qel_io::log
