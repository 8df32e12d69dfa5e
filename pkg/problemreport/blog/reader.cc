#include "pkg/problemreport/blog/reader.h"

#include <fmt/format.h>

#include <array>

namespace korvel::blog {
namespace {

template <typename T>
T LittleEndian(std::span<const char, kHeaderSize> b, size_t off) {
  using U = std::make_unsigned_t<T>;
  U v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) {
    v |= static_cast<U>(static_cast<U>(static_cast<unsigned char>(b[off + i])) << (8 * i));
  }
  return static_cast<T>(v);
}

// The conventional full text of an instant in UTC: date, time with trimmed fraction,
// offset and zone name.
std::string FullUTCText(const base::Time& t) {
  auto c = t.UTC().ToCivil();
  std::string out = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", c.year, c.month, c.day,
                                c.hour, c.minute, c.second);
  if (c.nsec != 0) {
    std::string f = fmt::format(".{:09d}", c.nsec);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  return out + " +0000 UTC";
}

}  // namespace

base::Time BlockTimestamp::Time() const {
  return base::Time::Unix(static_cast<int64_t>(micros / 1000000),
                          static_cast<int64_t>(micros % 1000000) * 1000);
}

std::string Lbhdr::String() const {
  return fmt::format("size={}, timestamp={}, lost={}, flags=0x{:x} ver_magic=0x{:x}, tsof_min={}",
                     Size, FullUTCText(Ts.Time()), Lost, Flags, VerMagic, TsofMin);
}

Lbhdr DecodeLbhdr(std::span<const char, kHeaderSize> b) {
  Lbhdr h;
  h.Size = LittleEndian<uint32_t>(b, 0);
  h.Ts.micros = LittleEndian<uint64_t>(b, 4);
  h.Lost = LittleEndian<uint32_t>(b, 12);
  h.Flags = LittleEndian<uint16_t>(b, 16);
  h.VerMagic = LittleEndian<uint16_t>(b, 18);
  h.TsofMin = LittleEndian<int32_t>(b, 20);
  return h;
}

base::Result<Lbhdr> Reader::NextBlock() {
  std::array<char, kHeaderSize> buf;
  if (auto err = base::ReadFull(r_, buf)) return base::Unexpected(err);
  Lbhdr h = DecodeLbhdr(buf);
  if (h.VerMagic != kVerMagic) return base::Unexpected(base::New("block header is invalid"));
  // In 64 bits: a size near 4 GiB would overflow 32-bit arithmetic into a backward move.
  int64_t skip = (static_cast<int64_t>(h.Size) / kPageSize + 1) * kPageSize -
                 static_cast<int64_t>(kHeaderSize);
  auto pos = s_.Seek(skip, base::Whence::kCurrent);
  if (!pos && pos.error() != base::EndOfStream) return base::Unexpected(pos.error());
  return h;
}

}  // namespace korvel::blog
