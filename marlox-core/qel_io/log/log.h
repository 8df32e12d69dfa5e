// The bridge that hands the storage library's log records to the program. The handler is
// called on the library's threads, concurrently with everything else, and must not block.
// The library's levels as they arrive: 0 error, 1 warning, 2 info, above 2 debug.
// All calls are thread-safe; the handler and the level copy live for the whole process.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace korvel::qel_io::log {

using Handler = std::function<void(uint8_t level, std::string_view text)>;

// The binding's copy of the library's level (read from the library at start-up).
int Level();
void SetLevel(int level);
// Installs h and hands it every library record from then on.
void SetHandler(Handler h);

}  // namespace korvel::qel_io::log

extern "C" {
int get_level(void);
void set_level(int level);
void setup_handler(void);
void log_handler(int level, const char* buf, int len);
void goLogHandler(uint8_t level, const char* buf, int len);
}
