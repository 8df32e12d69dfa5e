/*
 * Checks the block-header reader against logs built in memory byte by byte. The helpers write a
 * header in wire form and pad it to whole pages, and one in-memory stream serves as both reader
 * and seeker, so reading and skipping share one position. The tests walk a chain of blocks, cut or
 * spoil headers, and compare the returned header or error. Where the skip matters they also check
 * the stream position, which is where the next header is read.
 */
#include "pkg/problemreport/blog/reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace korvel::blog {
namespace {

// A seekable in-memory stream; seeking past the end is allowed, as it is on a file.
class MemStream : public base::Reader, public base::Seeker {
 public:
  explicit MemStream(std::string data) : data_(std::move(data)) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    // A seek may leave the position past the end; returning here also keeps the subtraction below
    // from wrapping around.
    if (pos_ >= static_cast<int64_t>(data_.size())) return base::Unexpected(base::EndOfStream);
    size_t n = std::min(buf.size(), data_.size() - static_cast<size_t>(pos_));
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += static_cast<int64_t>(n);
    return n;
  }
  base::Result<int64_t> Seek(int64_t off, base::Whence w) override {
    int64_t base = w == base::Whence::kStart ? 0 : w == base::Whence::kCurrent ? pos_ : size();
    if (base + off < 0) return base::Unexpected(base::New("negative position"));
    return pos_ = base + off;
  }
  int64_t pos() const { return pos_; }
  int64_t size() const { return static_cast<int64_t>(data_.size()); }

 private:
  std::string data_;
  int64_t pos_ = 0;
};

// Lost, flags and tsof_min are fixed at 7, 0x12 and -5, the values HeaderFieldsAndText expects
// back, so change them together.
std::string Header(uint32_t size, uint64_t ts_us, uint16_t magic = kVerMagic) {
  std::string b(kHeaderSize, '\0');
  auto put = [&](size_t off, uint64_t v, size_t width) {
    // Low byte first: the magic 0xBBE1 at offset 18 becomes E1 BB.
    for (size_t i = 0; i < width; ++i) b[off + i] = static_cast<char>((v >> (8 * i)) & 0xff);
  };
  put(0, size, 4);
  put(4, ts_us, 8);
  put(12, 7, 4);
  put(16, 0x12, 2);
  put(18, magic, 2);
  put(20, static_cast<uint32_t>(-5), 4);
  return b;
}

// A block of `size` bytes starting with its header, padded to the pages it occupies.
std::string Block(uint32_t size, uint64_t ts_us) {
  std::string b = Header(size, ts_us);
  b.resize((size / 4096 + 1) * 4096, 'x');
  return b;
}

TEST(BlogReader, WalksTheBlockChain) {
  // Sizes 100, 4096 (takes two pages) and 5000 put the headers at 0, 4096 and 12288.
  MemStream s(Block(100, 1000000) + Block(4096, 2000001) + Block(5000, 3000000));
  Reader r(s);
  // 5000 / 4096 + 1 is two pages, so the last skip goes from 12288 to 20480, exactly the stream's
  // length, and the fourth read finds a plain end of stream.
  const int64_t want_pos[] = {4096, 12288, 20480};
  const uint64_t want_ts[] = {1000000, 2000001, 3000000};
  for (int i = 0; i < 3; ++i) {
    auto h = r.NextBlock();
    ASSERT_TRUE(h) << i << ": " << h.error().Text();
    EXPECT_EQ(h->Ts.micros, want_ts[i]);
    EXPECT_EQ(s.pos(), want_pos[i]);
  }
  auto end = r.NextBlock();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error(), base::EndOfStream);
}

// The error tells a clean end from a cut one: no bytes at all give EOF, 23 of the 24 header bytes
// give unexpected EOF.
TEST(BlogReader, Failures) {
  struct {
    const char* name;
    std::string data;
    const char* want;
  } cases[] = {
      {"bad magic", Header(10, 1, 0xBBE2) + std::string(4096, 'x'), "block header is invalid"},
      {"header cut short", Header(10, 1).substr(0, 23), "unexpected EOF"},
      {"empty", "", "EOF"},
  };
  for (auto& c : cases) {
    MemStream s(c.data);
    Reader r(s);
    auto h = r.NextBlock();
    ASSERT_FALSE(h) << c.name;
    EXPECT_EQ(h.error().Text(), c.want) << c.name;
  }
}

TEST(BlogReader, SkipPastTheEndIsComputedInSixtyFourBits) {
  // With 32-bit arithmetic these sizes turn the skip negative and the reader would read
  // the same header again.
  for (uint32_t size : {0x7FFFF000u, 0x80000000u, 0xFFFFFFFFu}) {
    MemStream s(Header(size, 42));
    Reader r(s);
    auto h = r.NextBlock();
    ASSERT_TRUE(h) << size;
    EXPECT_EQ(h->Size, size);
    // 0x7FFFF000 gives 0x80000 pages, a position of 2147483648, one more than a signed 32-bit
    // value holds; 0xFFFFFFFF gives 4294967296.
    EXPECT_EQ(s.pos(), (static_cast<int64_t>(size) / 4096 + 1) * 4096) << size;
    EXPECT_FALSE(r.NextBlock()) << size;
  }
}

TEST(BlogReader, HeaderFieldsAndText) {
  std::string raw = Header(4097, 1709802902123456);
  Lbhdr h = DecodeLbhdr(std::span<const char, kHeaderSize>(raw.data(), kHeaderSize));
  EXPECT_EQ(h.Lost, 7u);
  EXPECT_EQ(h.Flags, 0x12);
  EXPECT_EQ(h.TsofMin, -5);
  EXPECT_EQ(h.Ts.Time().RFC3339Nano(), "2024-03-07T09:15:02.123456Z");
  EXPECT_EQ(h.String(),
            "size=4097, timestamp=2024-03-07 09:15:02.123456 +0000 UTC, lost=7, flags=0x12 "
            "ver_magic=0xbbe1, tsof_min=-5");
}

}  // namespace
}  // namespace korvel::blog
