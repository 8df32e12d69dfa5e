/*
 * Captures a logger's records by attaching a hook that stores a copy of each one under its own
 * mutex. The constructor lowers the filter to trace and silences the output; the destructor
 * detaches the hook and puts the old level back. Readers work on copies, so logging can go on
 * meanwhile.
 */
#include "pkg/logging/capture.h"

namespace korvel::logging {

struct CaptureForTest::Sink : Hook {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<Record> records;
  bool Wants(Level) const override { return true; }
  base::Error Fire(const Record& r) override {
    std::lock_guard<std::mutex> l(mu);
    records.push_back(r);
    cv.notify_all();
    return nullptr;
  }
};

CaptureForTest::CaptureForTest(Logger& l)
    : logger_(l), old_level_(l.GetLevel()), sink_(std::make_shared<Sink>()) {
  logger_.SetLevel(Level::Trace);
  logger_.SetOutputFunc([](std::string_view) {});  // records are kept, not printed
  logger_.AddHook(sink_);
}

CaptureForTest::~CaptureForTest() {
  logger_.RemoveHook(sink_.get());
  logger_.SetOutputFunc(nullptr);
  logger_.SetLevel(old_level_);
}

std::vector<Record> CaptureForTest::Records() const {
  std::lock_guard<std::mutex> l(sink_->mu);
  return sink_->records;
}

std::vector<std::string> CaptureForTest::Messages() const {
  std::vector<std::string> out;
  for (auto& r : Records()) out.push_back(r.msg);
  return out;
}

std::vector<Record> CaptureForTest::Find(std::string_view msg) const {
  std::vector<Record> out;
  for (auto& r : Records()) {
    if (r.msg == msg) out.push_back(r);
  }
  return out;
}

// Scans under the lock and sleeps in wait, which releases it so that Fire can append. Keeping seen
// across wake-ups means only new records are compared. There is no timeout: a message that is not
// written blocks the caller for good.
Record CaptureForTest::WaitFor(std::string_view msg) const {
  std::unique_lock<std::mutex> l(sink_->mu);
  for (size_t seen = 0;; ) {
    for (; seen < sink_->records.size(); ++seen) {
      if (sink_->records[seen].msg == msg) return sink_->records[seen];
    }
    sink_->cv.wait(l);
  }
}

}  // namespace korvel::logging
