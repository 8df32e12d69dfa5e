// FakeScripts: a test double of the script runner. Every RunAll is recorded (name and the
// applied options) on a channel the test reads, and returns the next queued result (success
// when none is queued). Optionally a call waits for the test to release it, so a test can
// hold a script "running". Thread-safe.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/base/chan.h"
#include "pkg/base/context.h"
#include "pkg/scripting/interface.h"
#include "pkg/scripting/runner.h"

namespace korvel::scripting {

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
    calls.Send(std::move(c));
    if (hold && !release.Recv(ctx)) return ctx.Err();
    return result;
  }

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
