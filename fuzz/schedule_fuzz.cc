// The "schedule" script's output from outside bytes. The first byte sets the size of the
// pieces the output arrives in; beyond not crashing, the placements and the failure must
// not depend on where the pieces end, and no resource is placed twice.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <string_view>

#include "pkg/korvel/monitor/scheduler/scheduler.h"

namespace {

namespace scheduler = korvel::scheduler;

// Hands out the input at most `piece` bytes per read.
class PieceReader : public korvel::base::Reader {
 public:
  PieceReader(std::string_view data, size_t piece) : data_(data), piece_(piece) {}
  korvel::base::Result<size_t> Read(std::span<char> buf) override {
    if (data_.empty()) return korvel::base::Unexpected(korvel::base::EndOfStream);
    size_t n = std::min({buf.size(), data_.size(), piece_});
    std::memcpy(buf.data(), data_.data(), n);
    data_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view data_;
  size_t piece_;
};

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    korvel::logging::StandardLogger().SetLevel(korvel::logging::Level::Panic);
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;
  const std::string_view out(reinterpret_cast<const char*>(data) + 1, size - 1);
  const korvel::logging::Entry log;
  PieceReader whole(out, out.size() + 1);
  PieceReader pieces(out, data[0] % 64 + 1);
  const scheduler::ParsedOutput a = scheduler::parseScheduleOutput(whole, log);
  const scheduler::ParsedOutput b = scheduler::parseScheduleOutput(pieces, log);
  if (a.result.relocations != b.result.relocations || a.result.broken != b.result.broken ||
      a.failure.Text() != b.failure.Text()) {
    Fail("the output reads differently in pieces");
  }
  std::set<std::string> placed(a.result.broken.begin(), a.result.broken.end());
  size_t count = a.result.broken.size();
  for (const auto& [node, names] : a.result.relocations) {
    if (node.find(' ') != std::string::npos) Fail("a node id holds a space");
    placed.insert(names.begin(), names.end());
    count += names.size();
  }
  if (placed.size() != count) Fail("a resource is placed twice");
  for (const auto& name : placed) {
    if (name.find('\n') != std::string::npos) Fail("a name holds a line feed");
  }
  return 0;
}
