// FakeScripts: a test double of the script runner. Every RunAll is recorded (name and the
// applied options) on a channel the test reads, and returns the next queued result (success
// when none is queued). Optionally a call waits for the test to release it, so a test can
// hold a script "running", or answer calls itself (Answer). Thread-safe.
#pragma once

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/base/chan.h"
#include "pkg/base/context.h"
#include "pkg/base/stream.h"
#include "pkg/scripting/interface.h"
#include "pkg/scripting/runner.h"

namespace korvel::scripting {

// A script's standard output as a test gives it to an output handler.
class StringReader : public base::Reader {
 public:
  explicit StringReader(std::string s) : s_(std::move(s)) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    if (pos_ >= s_.size()) return base::Unexpected(base::EndOfStream);
    size_t n = std::min(buf.size(), s_.size() - pos_);
    std::memcpy(buf.data(), s_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string s_;
  size_t pos_ = 0;
};

class FakeScripts : public Interface {
 public:
  struct Call {
    std::string name;
    ScriptOps ops;
  };

  base::Error RunAll(const base::Context& ctx, std::string_view name,
                     const std::vector<Op>& ops) override {
    Call c{std::string(name), {}};
    c.ops.Apply(ops);
    base::Error result;
    bool hold;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (!results_.empty()) {
        result = results_.front();
        results_.pop_front();
      }
      hold = hold_;
    }
    const std::function<base::Error(const base::Context&, const Call&)> answer = Answer;
    if (answer) {
      // The answer's own result wins; it may feed c's output handler or wait on ctx.
      calls.Send(c);
      return answer(ctx, c);
    }
    calls.Send(std::move(c));
    if (hold && !release.Recv(ctx)) return ctx.Err();
    return result;
  }

  // Set before the first call and left alone afterwards: each call's result, in place of
  // the queue and the hold. Runs on the caller's task, so possibly on several at once.
  std::function<base::Error(const base::Context&, const Call&)> Answer;

  void QueueResult(base::Error e) {
    std::lock_guard<std::mutex> l(mu_);
    results_.push_back(std::move(e));
  }
  // From now on every call waits for a value on `release` (or its context's end).
  void HoldCalls() {
    std::lock_guard<std::mutex> l(mu_);
    hold_ = true;
  }

  base::Chan<Call> calls{64};
  base::Chan<base::Unit> release{0};

 private:
  std::mutex mu_;
  std::deque<base::Error> results_;
  bool hold_ = false;
};

// The installation's runner over a scripts directory of the test's own.
class DirScriptsForTest : public Interface {
 public:
  explicit DirScriptsForTest(std::string dir) : dir_(std::move(dir)) {}
  base::Error RunAll(const base::Context& ctx, std::string_view name,
                     const std::vector<Op>& ops) override {
    std::vector<Op> all = ops;
    all.push_back(WithScriptsDir(dir_));
    return RunAllScripts(ctx, name, all);
  }

 private:
  std::string dir_;
};

}  // namespace korvel::scripting
