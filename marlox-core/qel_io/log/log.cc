/*
 * Connects the library's C log callback to a C++ handler: SetHandler stores the handler and
 * registers log_handler, which passes records to goLogHandler, and that calls whichever handler is
 * stored at that moment.
 */
#include "marlox-core/qel_io/log/log.h"

#include <atomic>
#include <memory>
#include <string>

#include "sim/qel.h"

namespace korvel::qel_io::log {
namespace {

std::atomic<int> level_copy{get_level()};
std::atomic<std::shared_ptr<const Handler>> handler;

}  // namespace

int Level() { return level_copy.load(); }

void SetLevel(int level) {
  level_copy.store(level);
  set_level(level);
}

void SetHandler(Handler h) {
  // Stored before the callback is registered, so the first record already finds it.
  handler.store(std::make_shared<const Handler>(std::move(h)));
  setup_handler();
}

}  // namespace korvel::qel_io::log

extern "C" {

int get_level(void) { return __atomic_load_n(&__qel_log_level, __ATOMIC_RELAXED); }

void set_level(int level) { __atomic_store_n(&__qel_log_level, level, __ATOMIC_RELAXED); }

void setup_handler(void) { qel_set_log_handler(log_handler); }

void log_handler(int level, const char* buf, int len) {
  goLogHandler(static_cast<uint8_t>(level & 0xff), buf, len);
}

void goLogHandler(uint8_t level, const char* buf, int len) {
  // The loaded pointer keeps this handler alive during the call even if SetHandler replaces it
  // meanwhile.
  auto h = korvel::qel_io::log::handler.load();
  if (!h || !*h) return;
  std::string text(buf, len > 0 ? static_cast<size_t>(len) : 0);
  (*h)(level, text);
}

}  // extern "C"
