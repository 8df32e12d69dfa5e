// The problem-report decoders from outside bytes: log files through the decompression their
// name asks for, the timestamp decoders of text, JSON-lines and binary logs, and time layouts
// with the values they parse. The first byte picks the decoder.
#include <re2/re2.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/problemreport/decoder.h"
#include "pkg/problemreport/decompress.h"
#include "pkg/problemreport/test_util.h"
#include "pkg/problemreport/time_layout.h"

namespace {

namespace pr = korvel::problemreport;

// Reads at most 1 MiB: a small input may decompress a thousandfold, and only the decoder's
// handling of the bytes matters here.
void Drain(korvel::base::Reader& r) {
  char buf[4096];
  for (size_t total = 0; total < (1 << 20);) {
    auto n = r.Read(buf);
    if (!n) return;
    total += *n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 6) {
    case 0: {
      static const auto re = std::make_shared<const RE2>(R"(^(\S+ \S+))");
      pr::testing::PlainStream s(in);
      (void)pr::PlainTextDecoder(re, "2006-01-02 15:04:05.000")(s);
      break;
    }
    case 1: {
      pr::testing::PlainStream s(in);
      (void)pr::JSONDecoder("time", "2006-01-02T15:04:05Z07:00")(s);
      break;
    }
    case 2: {
      pr::testing::MemStream s(in);
      (void)pr::BlogDecoder(s);
      break;
    }
    case 3: {
      // A layout, a newline, and the value it parses.
      size_t nl = in.find('\n');
      if (nl != std::string::npos) {
        (void)pr::ParseInLocal(std::string_view(in).substr(0, nl),
                               std::string_view(in).substr(nl + 1));
      }
      break;
    }
    default: {
      pr::testing::PlainStream s(in);
      auto d = pr::makeDecompressor(data[0] % 6 == 4 ? "/var/log/a.log.gz" : "/var/log/a.zst", s);
      if (d) Drain(*d->stream);
    }
  }
  return 0;
}
