// The local configuration file from outside bytes. Beyond not crashing: a file that decodes
// is written and decodes again to the same configuration.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "pkg/korvel/localconf/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  auto c = korvel::localconf::Decode(in);
  if (!c) return 0;
  std::ostringstream out;
  if (korvel::localconf::Encode(out, *c)) return 0;
  std::istringstream again(out.str());
  auto back = korvel::localconf::Decode(again);
  if (!back || !(*back == *c)) {
    std::fprintf(stderr, "written configuration reads back differently:\n%s\n", out.str().c_str());
    std::abort();
  }
  return 0;
}
