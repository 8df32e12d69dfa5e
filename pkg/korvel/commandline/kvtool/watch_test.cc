/*
 * Runs Watch against an in-memory store and checks its lines and its result. Most tests follow one
 * order: Start runs Watch on its own task, WaitOpened waits until the store has the watch, Put
 * makes events, WaitLines waits for their output, and cancel_ ends the watch before Result is
 * read. Skipping WaitOpened would let a write slip in before the watch and go unseen. The waits
 * have a deadline, so a hang fails the test.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "pkg/base/text.h"
#include "pkg/keyvalue/backend/fake/client.h"
#include "pkg/korvel/commandline/kvtool/commands.h"
#include "pkg/korvel/kvclient/text_codec.h"

namespace korvel::kvtool {
namespace {

using namespace std::chrono_literals;
using Keys = std::vector<std::string>;

const base::Context kBg = base::Background();
constexpr auto kDeadline = 20s;

// The in-memory store that reports each watch it opens, and whose watches of chosen keys fail
// at once with a given error instead.
class TapClient : public keyvalue::fake::Client {
 public:
  std::unique_ptr<keyvalue::Watcher> NewWatcher(const base::Context& ctx) override {
    return std::make_unique<Tap>(Client::NewWatcher(ctx), *this);
  }

  // Must be called before the watch of key is opened; a watch already open is not affected.
  void FailWatch(const std::string& key, base::Error err) {
    std::lock_guard l(mu_);
    failing_[key] = std::move(err);
  }
  // Blocks until a watch of key is open.
  void WaitOpened(const std::string& key) {
    std::unique_lock l(mu_);
    // A failed ASSERT leaves only this function, and the test goes on after it. A key set to fail
    // is never marked as opened, so waiting for it runs into the deadline.
    ASSERT_TRUE(cv_.wait_for(l, kDeadline, [&] { return opened_.contains(key); })) << key;
  }

 private:
  class Tap : public keyvalue::Watcher {
   public:
    Tap(std::unique_ptr<keyvalue::Watcher> inner, TapClient& c) : inner_(std::move(inner)), c_(c) {}
    void Close() override { inner_->Close(); }
    base::Result<keyvalue::GetAndWatchResult> GetAndWatch(
        std::string_view key, const keyvalue::KVOptions& opts) override {
      return inner_->GetAndWatch(key, opts);
    }
    base::Chan<keyvalue::KeyWatchEvent> Watch(std::string_view key,
                                              const keyvalue::KVOptions& opts) override {
      std::lock_guard l(c_.mu_);
      if (auto it = c_.failing_.find(std::string(key)); it != c_.failing_.end()) {
        // Room for one event lets TrySend succeed although nobody is receiving yet.
        base::Chan<keyvalue::KeyWatchEvent> ch(1);
        ch.TrySend({keyvalue::WatchError, std::nullopt, it->second});
        return ch;
      }
      auto ch = inner_->Watch(key, opts);
      // Marked only after the inner Watch has returned, so a test that waits for the key writes to
      // a watch that is already in place.
      c_.opened_.insert(std::string(key));
      c_.cv_.notify_all();
      return ch;
    }

   private:
    std::unique_ptr<keyvalue::Watcher> inner_;
    TapClient& c_;
  };

  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::set<std::string> opened_;
  std::map<std::string, base::Error> failing_;
};

// An output that tests can wait on.
class Sink : public std::streambuf {
 public:
  std::string Text() {
    std::lock_guard l(mu_);
    return text_;
  }
  // Blocks until the output holds n lines.
  void WaitLines(size_t n) {
    std::unique_lock l(mu_);
    ASSERT_TRUE(cv_.wait_for(l, kDeadline, [&] {
      return static_cast<size_t>(std::count(text_.begin(), text_.end(), '\n')) >= n;
    })) << text_;
  }

 protected:
  // The stream has no buffer of its own, so each write arrives here directly and wakes the waiting
  // test.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard l(mu_);
    text_.append(s, static_cast<size_t>(n));
    cv_.notify_all();
    return n;
  }
  // Single characters come this way. The lock is taken in xsputn, so it must not be held here: the
  // mutex is not recursive.
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) {
      char ch = static_cast<char>(c);
      xsputn(&ch, 1);
    }
    return c;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
};

class WatchTest : public ::testing::Test {
 protected:
  // Runs Watch on a task of its own; Result() waits for its end.
  void Start(const watchFlags& f, const Keys& keys) {
    // Takes copies of f and keys, because Start returns while the watch is still running and its
    // arguments may be temporaries.
    task_ = std::jthread([this, f, keys] {
      std::ostream os(&sink_);
      StepResult r = Watch(ctx_, kv_, f, keys, os, clock_);
      done_.Send(std::move(r));
    });
  }
  StepResult Result() {
    auto [ctx, cancel] = base::WithTimeout(kBg, kDeadline);
    auto r = done_.Recv(ctx);
    cancel();
    EXPECT_TRUE(r.has_value()) << "watch did not end";
    // A watch that hangs gives code -1, so the checks that follow fail instead of blocking.
    return r.value_or(StepResult::Exit(-1, "hung"));
  }
  void Put(const std::string& key, const std::string& value) {
    ASSERT_FALSE(kv_.Put(kBg, key, value));
  }

  TapClient kv_;
  Sink sink_;
  base::FakeClock clock_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  // With room for one result, the task can finish even when a test never asks for it.
  base::Chan<StepResult> done_{1};
  std::jthread task_;

  void SetUp() override { std::tie(ctx_, cancel_) = base::WithCancel(kBg); }
  void TearDown() override {
    // Cancels before joining; a watch that is still open would otherwise keep join waiting
    // forever.
    cancel_();
    if (task_.joinable()) task_.join();
  }
};

TEST_F(WatchTest, OneshotOnTwoKeysEndsAtTheFirstEvent) {
  Start({.Output = {.ValuesOnly = true}, .Oneshot = true}, {"/a", "/b"});
  // Both watches must be open: the event on "/b" then has to end the idle watch of "/a" as well.
  // That second ending is a cancellation and must not replace the success.
  kv_.WaitOpened("/a");
  kv_.WaitOpened("/b");
  Put("/b", "1");
  StepResult r = Result();
  EXPECT_TRUE(r.Ok()) << r.Code << " " << r.Text << " " << r.Err.Text();
  const std::string text = sink_.Text();
  EXPECT_TRUE(base::HasSuffix(text, "[PUT] 1\n")) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

TEST_F(WatchTest, InterruptGivesTheCancellation) {
  Start({}, {"/a"});
  kv_.WaitOpened("/a");
  cancel_();
  EXPECT_EQ(Result().Err, base::Canceled);
  EXPECT_EQ(sink_.Text(), "");
}

// A watch error that the end of the context brought is not reported as a watch error: no ERR
// line and no 2, only the cancellation.
TEST_F(WatchTest, EndedContextWinsOverAWatchError) {
  kv_.FailWatch("/a", base::Canceled);
  // Cancelled before the start, so the task finds the error event and the ended context together,
  // and the context must win.
  cancel_();
  Start({}, {"/a"});
  EXPECT_EQ(Result().Err, base::Canceled);
  EXPECT_EQ(sink_.Text(), "");
}

TEST_F(WatchTest, WatchErrorTextAndJSON) {
  for (bool json : {false, true}) {
    SCOPED_TRACE(json);
    // A fresh client for each round, and Watch runs on the test's own thread: the failing watch is
    // the only one, so the call returns by itself.
    TapClient kv;
    kv.FailWatch("/a", base::New("lost the server"));
    std::ostringstream os;
    StepResult r = Watch(kBg, kv, {.Output = {.JSON = json}}, {"/a"}, os, clock_);
    EXPECT_EQ(r.Code, 2);
    EXPECT_EQ(r.Text, "lost the server");
    if (json) {
      EXPECT_EQ(os.str(), "");
    } else {
      EXPECT_TRUE(base::HasSuffix(os.str(), " [ERR] lost the server\n")) << os.str();
    }
  }
}

TEST_F(WatchTest, AFailedWatchLeavesTheOthersRunningAndGivesTheResult) {
  kv_.FailWatch("/bad", base::New("lost the server"));
  Start({.Output = {.ValuesOnly = true}}, {"/bad", "/good"});
  kv_.WaitOpened("/good");
  sink_.WaitLines(1);  // the ERR line of /bad
  Put("/good", "still watched");
  sink_.WaitLines(2);
  EXPECT_TRUE(base::HasSuffix(sink_.Text(), "[PUT] still watched\n")) << sink_.Text();
  cancel_();
  // "/bad" ended first, so its 2 is kept and the later cancellation of "/good" is dropped.
  StepResult r = Result();
  EXPECT_EQ(r.Code, 2);
  EXPECT_EQ(r.Text, "lost the server");
}

TEST_F(WatchTest, PrefixWatch) {
  Start({.Output = {.ValuesOnly = true}, .Range = {false, "/p/"}}, {});
  kv_.WaitOpened("/p/");
  // Written first, so that if the prefix let it through, its line would come ahead of the expected
  // ones.
  Put("/q", "outside");
  Put("/p/a", "1");
  ASSERT_FALSE(kv_.Delete(kBg, "/p/a"));
  sink_.WaitLines(2);
  cancel_();
  EXPECT_EQ(Result().Err, base::Canceled);
  std::string text = sink_.Text();
  EXPECT_NE(text.find("[PUT] 1\n"), std::string::npos) << text;
  // The in-memory store's deletion events carry the last value.
  EXPECT_NE(text.find("[DEL] 1\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("outside"), std::string::npos) << text;
}

TEST_F(WatchTest, PrintFailures) {
  Put("/ha/korvel/x", "not zlib");  // before the watch: not seen
  Start({.Output = {.Decode = true, .ValuesOnly = true}}, {"/ha/korvel/x"});
  kv_.WaitOpened("/ha/korvel/x");
  // Not decodable under Decode. Errors are not ignored here, so the watch ends by itself with 1,
  // without a call of cancel_.
  Put("/ha/korvel/x", "still not zlib");
  StepResult r = Result();
  EXPECT_EQ(r.Code, 1);
  EXPECT_TRUE(base::HasPrefix(r.Text, "failed to decode \"/ha/korvel/x\" value: ")) << r.Text;
  EXPECT_EQ(sink_.Text(), "");
}

TEST_F(WatchTest, IgnoredPrintFailuresKeepWatching) {
  Start({.Output = {.Decode = true, .IgnoreErrors = true, .ValuesOnly = true}}, {"/ha/korvel/x"});
  kv_.WaitOpened("/ha/korvel/x");
  Put("/ha/korvel/x", "not zlib");
  Put("/ha/korvel/x", kvclient::EncodeFromString("fine").value());
  // The first put yields no line, so one line means that the second put was reached and printed.
  sink_.WaitLines(1);
  cancel_();
  EXPECT_EQ(Result().Err, base::Canceled);
  const std::string text = sink_.Text();
  EXPECT_TRUE(base::HasSuffix(text, "[PUT] fine\n")) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

// Events of several keys written at once: every line stays whole.
TEST_F(WatchTest, LinesOfSeveralKeysNeverMix) {
  const Keys keys = {"/k0", "/k1", "/k2", "/k3"};
  constexpr int kPuts = 50;
  Start({}, keys);
  // Every watch has to be open before the writers start, or early puts would be missing from the
  // count.
  for (const auto& k : keys) kv_.WaitOpened(k);
  {
    std::vector<std::jthread> writers;
    for (const auto& k : keys) {
      writers.emplace_back([&, k] {
        for (int i = 0; i < kPuts; ++i) EXPECT_FALSE(kv_.Put(kBg, k, std::string(64, 'v')));
      });
    }
  }
  // 4 keys with 50 puts each make 200 lines.
  sink_.WaitLines(keys.size() * kPuts);
  cancel_();
  EXPECT_EQ(Result().Err, base::Canceled);
  std::istringstream lines(sink_.Text());
  std::map<std::string, int> perKey;
  // What must follow the key's closing quote, up to the generation number, which differs from line
  // to line.
  const std::string value = " value=\"" + std::string(64, 'v') + "\" generation=";
  for (std::string line; std::getline(lines, line);) {
    // <stamp> [PUT] key="/kN" value="v...v" generation=<digits> ttl="0s"
    auto at = line.find(" [PUT] key=\"/k");
    ASSERT_NE(at, std::string::npos) << line;
    // The text searched for is 14 characters long, so the rest starts right after "/k". For key
    // "/k2" it begins with 2 and a quote, which are the two characters added to the lengths below.
    std::string rest = line.substr(at + 14);  // from the key's digit
    ASSERT_GE(rest.size(), 2 + value.size()) << line;
    ++perKey["/k" + rest.substr(0, 1)];
    EXPECT_EQ(rest.substr(1, 1 + value.size()), "\"" + value) << line;
    std::string tail = rest.substr(2 + value.size());
    EXPECT_TRUE(base::HasSuffix(tail, " ttl=\"0s\"")) << line;
    // The ending ` ttl="0s"` has 9 characters. If the first non-digit stands exactly there, the
    // generation is digits alone and no other line's text has got in.
    EXPECT_EQ(tail.find_first_not_of("0123456789"), tail.size() - 9) << line;
  }
  for (const auto& k : keys) EXPECT_EQ(perKey[k], kPuts) << k;
}

}  // namespace
}  // namespace korvel::kvtool
