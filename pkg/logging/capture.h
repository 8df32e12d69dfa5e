// Test support: collects the records written through a logger (the standard one by
// default) while it lives, at every level. Thread-safe.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/logging/logger.h"

namespace korvel::logging {

class CaptureForTest {
 public:
  explicit CaptureForTest(Logger& l = StandardLogger());
  ~CaptureForTest();

  std::vector<Record> Records() const;
  std::vector<std::string> Messages() const;
  // The records whose message is msg.
  std::vector<Record> Find(std::string_view msg) const;
  bool Has(std::string_view msg) const { return !Find(msg).empty(); }
  // Blocks until a record with the message has been written.
  Record WaitFor(std::string_view msg) const;

 private:
  struct Sink;
  Logger& logger_;
  Level old_level_;
  std::shared_ptr<Sink> sink_;
};

}  // namespace korvel::logging
