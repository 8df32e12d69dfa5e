// The bridge from the storage library's log into the program's: handleMessage runs on the
// library's threads and never blocks (a 32-slot channel; a full one drops and counts);
// one task writes the records at their level and reports the drops with the next record
// that gets through. The process-wide bridge is started once, never destroyed, and its
// level and routing never change afterwards.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "pkg/base/chan.h"
#include "pkg/logging/logger.h"

namespace korvel::keyvalue::belvarin_kv {

struct logMessage {
  int level = 0;
  std::string message;
};

class logContext {
 public:
  // Records go to `log`; the task starts with startTask.
  explicit logContext(logging::Entry log) : log_(std::move(log)) {}
  // Ends the task (tests; the process-wide bridge is never destroyed).
  ~logContext();
  logContext(const logContext&) = delete;
  logContext& operator=(const logContext&) = delete;

  void startTask();
  void handleMessage(int level, std::string_view text);

 private:
  void processLogMessages();

  const logging::Entry log_;
  const base::Chan<logMessage> msgc_{32};
  std::atomic<int32_t> dropped_{0};
  std::jthread task_;
};

// The level the library gets: KORVEL_BELVARIN_LOG_LEVEL when wholly a signed decimal
// (env is its value, null when unset), else the setting, else 7.
int64_t bridgeLevel(const char* env, std::optional<int64_t> setting);

// Brings the process-wide bridge up; only the first call has an effect.
void startLogBridge(std::optional<int64_t> setting);

}  // namespace korvel::keyvalue::belvarin_kv
