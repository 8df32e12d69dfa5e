/*
 * Carries the storage library's log records to the program's logger through a bounded channel. The
 * handler only queues or counts, and a single task does the writing, so slow logging does not hold
 * up the library's threads. The drop counter is the one value both sides change, hence atomic.
 */
#include "pkg/keyvalue/backend/belvarin-kv/log_bridge.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "marlox-core/qel_io/log/log.h"
#include "pkg/logging/component.h"

namespace korvel::keyvalue::belvarin_kv {

logContext::~logContext() {
  // Closing comes before joining: the task leaves its loop only when Recv yields nothing.
  msgc_.Close();
  if (task_.joinable()) task_.join();
}

void logContext::startTask() {
  task_ = std::jthread([this] { processLogMessages(); });
}

void logContext::handleMessage(int level, std::string_view text) {
  if (!msgc_.TrySend(logMessage{level, std::string(text)})) dropped_.fetch_add(1);
}

void logContext::processLogMessages() {
  while (auto m = msgc_.Recv()) {
    logging::Level l = logging::Level::Debug;
    switch (m->level) {
      case 0: l = logging::Level::Error; break;
      case 1: l = logging::Level::Warning; break;
      case 2: l = logging::Level::Info; break;
      default: break;
    }
    log_.Log(l, m->message);
    // Reading and zeroing in one step means a drop counted meanwhile is kept for the next report,
    // neither lost nor reported twice.
    if (int32_t n = dropped_.exchange(0); n != 0) {
      log_.WithField("count", n).Error("dropped messages");
    }
  }
}

int64_t bridgeLevel(const char* env, std::optional<int64_t> setting) {
  if (env != nullptr) {
    std::string_view s(env);
    std::string_view digits = s;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    bool ok = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
    int64_t v = 0;
    if (ok) {
      // from_chars accepts a leading minus but no plus, so the plus is cut: "+3" gives 3. A number
      // too large for 64 bits fails here and falls back to the setting.
      std::string_view num = s.front() == '+' ? s.substr(1) : s;
      auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
      if (ec == std::errc() && p == num.data() + num.size()) return v;
    }
  }
  return setting.value_or(7);
}

void startLogBridge(std::optional<int64_t> setting) {
  static std::once_flag once;
  std::call_once(once, [&] {
    // Lives for the process: the library may log from its threads until the very end.
    auto* b = new logContext(logging::NewComponent("belvarin", &once));
    b->startTask();
    qel_io::log::SetLevel(static_cast<int>(bridgeLevel(std::getenv("KORVEL_BELVARIN_LOG_LEVEL"), setting)));
    // Installed last, when the task is already receiving. The handler copies the pointer b because
    // it outlives this call.
    qel_io::log::SetHandler([b](uint8_t level, std::string_view text) { b->handleMessage(level, text); });
  });
}

}  // namespace korvel::keyvalue::belvarin_kv
