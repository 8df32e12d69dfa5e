/*
 * Tests the timestamp decoders together with the two stream layers they are used with,
 * decompression by file suffix and forward-only seeking. Most cases are tables of input text and
 * expected result, where an error is written as "error: " plus its text so that one comparison
 * covers both outcomes. Seekable and plain in-memory streams stand for the two kinds of source.
 * The line decoder tests run under a fixture that fixes the time zone, since stamps without a zone
 * are read as local time.
 */
#include "pkg/problemreport/decoder.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include "pkg/problemreport/decompress.h"
#include "pkg/problemreport/forward_seeker.h"
#include "pkg/problemreport/test_util.h"
#include "pkg/problemreport/time_layout.h"

namespace korvel::problemreport {
namespace {

using testing::BlogHeader;
using testing::Gzip;
using testing::MemStream;
using testing::PlainStream;
using testing::ReadAll;
using testing::Zstd;

std::string Repeat(const std::string& line, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += line;
  return out;
}

TEST(Decompress, BySuffix) {
  std::string long_text = Repeat("a log line that repeats itself\n", 5000);
  std::string cut_zst = Zstd(long_text);
  // Losing the last seven bytes leaves the final frame incomplete, which must be reported as a cut
  // file and not as a normal end.
  cut_zst.resize(cut_zst.size() - 7);
  std::string cut_gz = Gzip(long_text);
  cut_gz.resize(cut_gz.size() / 2);
  // Only the last suffix counts, so "/l/a.blog.zst" becomes "/l/a.blog", and the dot in
  // "/l.d/messages" belongs to a directory. Several members or frames in a row read as one
  // content, but other bytes after a gzip member are an error.
  struct {
    const char* path;
    std::string bytes;
    const char* want_path;
    std::string want;  // the content, or the read error's text after "error: "
  } cases[] = {
      {"/l/a.gz", Gzip("one\n") + Gzip("two\n"), "/l/a", "one\ntwo\n"},
      {"/l/a.gz", cut_gz, "/l/a", "error: unexpected EOF"},
      {"/l/a.gz", Gzip("one\n") + "junk", "/l/a", "error: gzip: incorrect header check"},
      {"/l/a.zst", Zstd("hello ") + Zstd("world"), "/l/a", "hello world"},
      {"/l/a.zst", cut_zst, "/l/a", "error: unexpected EOF"},
      {"/l/a.zst", "not zstd", "/l/a", "error: zstd: Unknown frame descriptor"},
      {"/l/a.blog.zst", Zstd("x"), "/l/a.blog", "x"},
      {"/l/a.log", "plain\n", "/l/a.log", "plain\n"},
      {"/l.d/messages", "m", "/l.d/messages", "m"},
  };
  for (auto& c : cases) {
    MemStream src(c.bytes);
    // Creation succeeds even for the damaged inputs here, as the first gzip header is intact and
    // zstd data is not looked at before the first read.
    auto d = makeDecompressor(c.path, src);
    ASSERT_TRUE(d) << c.path << ": " << d.error().Text();
    EXPECT_EQ(d->path, c.want_path);
    auto got = ReadAll(*d->stream);
    EXPECT_EQ(got ? *got : "error: " + got.error().Text(), c.want) << c.path;
    d->stream->Close();
  }
}

TEST(Decompress, GzipHeaderIsReadAtOnce) {
  // Five bytes are fewer than the ten a gzip header has at least, so a cut header fails at
  // creation just as plain text does.
  for (std::string bytes : {std::string("plain text, not gzip"), Gzip("x").substr(0, 5)}) {
    MemStream src(bytes);
    EXPECT_FALSE(makeDecompressor("/l/a.gz", src)) << bytes.size();
  }
}

TEST(ForwardSeeker, MovesOnlyForward) {
  PlainStream src(std::string(10000, 'a') + "tail");
  forwardSeeker fs(src);
  ASSERT_TRUE(fs.Seek(10000, base::Whence::kCurrent));
  char buf[4];
  // ReadFull returns an error value, so false means that all four bytes arrived.
  ASSERT_FALSE(base::ReadFull(fs, buf));
  EXPECT_EQ(std::string(buf, 4), "tail");
  // The tail has been read, so there is no byte left to skip.
  EXPECT_EQ(fs.Seek(1, base::Whence::kCurrent).error(), base::EndOfStream);
  // Seeking from the start or the end is refused even with offset 0, because the whence alone
  // rules it out.
  for (auto [off, whence] : {std::pair{-1, base::Whence::kCurrent},
                             {0, base::Whence::kStart},
                             {0, base::Whence::kEnd}}) {
    auto r = fs.Seek(off, whence);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "can only seek forward from the current position");
  }
}

TEST(BlogDecoder, FirstBlockTimeWithAndWithoutSeeking) {
  // A size of 4000 takes one page, so the skip aims at 4096, beyond the data; the time must come
  // back all the same.
  const std::string one_header = BlogHeader(4000, 1709802902123456);
  MemStream seekable(one_header);
  PlainStream plain(one_header);  // the skip runs past the end through discarding
  for (base::Reader* r :
       {static_cast<base::Reader*>(&seekable), static_cast<base::Reader*>(&plain)}) {
    auto t = BlogDecoder(*r);
    ASSERT_TRUE(t) << t.error().Text();
    EXPECT_EQ(t->RFC3339Nano(), "2024-03-07T09:15:02.123456Z");
  }
  PlainStream bad(BlogHeader(10, 1, 0x1234));
  auto t = BlogDecoder(bad);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Text(), "block header is invalid");
}

class Decoders : public ::testing::Test {
 protected:
  void SetUp() override {
    // The C library picks up a changed TZ at tzset, so the two calls belong together.
    setenv("TZ", "UTC0", 1);
    tzset();
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
};

TEST_F(Decoders, PlainTextLineLimits) {
  // The closing $ makes this match depend on the scanner dropping the carriage return of the stamp
  // line.
  auto re = std::make_shared<RE2>(R"(^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)$)");
  auto decode = PlainTextDecoder(re, std::string(kStorageLogLayout));
  const std::string junk = "no time here\n";
  const std::string stamp = "2024-03-07 09:15:02\r\n";  // the carriage return is dropped
  struct {
    const char* name;
    std::string text;
    const char* want;
  } cases[] = {
      {"1000 lines", Repeat(junk, 1000), "error: valid timestamp not found"},
      {"1001 lines", Repeat(junk, 1001), "error: reached limit of invalid lines"},
      {"stamp on line 1000", Repeat(junk, 999) + stamp, "2024-03-07T09:15:02Z"},
      {"stamp on line 1001", Repeat(junk, 1000) + stamp, "error: reached limit of invalid lines"},
      {"last line without newline", junk + "2024-03-07 09:15:02", "2024-03-07T09:15:02Z"},
      {"line over 64 KiB", std::string(65537, 'x') + "\n" + stamp,
       "error: log line is longer than 65536 bytes"},
      {"line of 64 KiB", std::string(65536, 'x') + "\n" + stamp, "2024-03-07T09:15:02Z"},
      {"group does not parse", "2024-99-07 09:15:02\n", "error: valid timestamp not found"},
      {"empty", "", "error: valid timestamp not found"},
  };
  for (auto& c : cases) {
    PlainStream s(c.text);
    auto t = decode(s);
    EXPECT_EQ(t ? t->RFC3339Nano() : "error: " + t.error().Text(), c.want) << c.name;
  }
  PlainStream s(stamp);
  // The stamp starts with four digits that would suit the layout, so the absent group is the sole
  // reason for failure.
  EXPECT_FALSE(PlainTextDecoder(std::make_shared<RE2>(R"(^\d{4})"), "2006")(s))
      << "an expression without a group finds nothing";
}

TEST_F(Decoders, JSONLinesSkipWhatIsNotAStringTime) {
  auto decode = JSONDecoder("time", std::string(kDaemonLogLayout));
  // The lines fail at different checks: invalid JSON, not an object, no such member, a member that
  // is not a string, and a string that does not parse. The 60000 brackets stay under the line
  // limit, so they do reach the JSON parser.
  std::string text =
      "{\"time\":null}\n"
      "{\"time\":5}\n"
      "{\"msg\":\"no time\"}\n"
      "not json at all\n"
      "[\"time\", \"2024-03-07T09:15:02Z\"]\n"
      "{\"time\":\"yesterday\"}\n"
      "{\"time\":{\"nested\":true}}\n" +
      std::string(60000, '[') + "\n" +  // deep nesting is just another bad line
      "{\"level\":\"info\",\"time\":\"2024-03-07T09:15:02.5+01:00\"}\n";
  PlainStream s(text);
  auto t = decode(s);
  ASSERT_TRUE(t) << t.error().Text();
  // The offset written in the stamp is kept, although the local zone is UTC here.
  EXPECT_EQ(t->RFC3339Nano(), "2024-03-07T09:15:02.5+01:00");

  PlainStream none("{\"time\":1}\n");
  auto n = decode(none);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Text(), "valid timestamp not found");
}

}  // namespace
}  // namespace korvel::problemreport
