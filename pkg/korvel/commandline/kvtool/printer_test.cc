/*
 * Pins the exact output of the printers and the rules of the decoder beneath them. The decoder
 * cases run directly on decoder and encode, while the printer cases go through NewPrinter with a
 * string stream, a fixed clock and a fixed time zone, so that whole lines can be compared byte for
 * byte. Failures are checked from both sides: the error comes back and the stream stays empty.
 */
#include "pkg/korvel/commandline/kvtool/printer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>
#include <sstream>

#include "pkg/base/text.h"
#include "pkg/korvel/commandline/kvtool/decoder.h"
#include "pkg/korvel/kvclient/text_codec.h"

namespace korvel::kvtool {
namespace {

using namespace std::chrono_literals;

// Encodes text the way the system's own keys store it; value() insists that the encoding worked.
std::string Z(std::string_view text) { return kvclient::EncodeFromString(text).value(); }

TEST(Decoder, Rendering) {
  struct Case {
    std::string name;
    decoder d;
    std::string key, value;
    std::string want;  // empty with wantErr
    std::string wantErr;
  };
  // Three rules show in these rows: only keys under "/ha/korvel/" are decoded, other keys pass
  // through untouched even with deep set, and hex prints the stored bytes without decoding. The
  // hex row gives its length of 2 explicitly, since a plain C string would end at the leading zero
  // byte.
  const Case cases[] = {
      {"own key decoded", {.deep = true}, "/ha/korvel/x", Z("{\"a\":1}"), "{\"a\":1}", ""},
      {"other key raw under --decode", {.deep = true}, "/other", "raw\xff", "raw\xff", ""},
      {"the prefix needs its slash", {.deep = true}, "/ha/korvel", Z("t"), Z("t"), ""},
      {"empty own value does not decode",
       {.deep = true},
       "/ha/korvel/e",
       "",
       "",
       "failed to decode \"/ha/korvel/e\" value: "},
      {"bad own value does not decode",
       {.deep = true},
       "/ha/korvel/\xff",
       "junk",
       "",
       "failed to decode \"/ha/korvel/\\xff\" value: "},
      {"hex", {.hex = true}, "/k", std::string("\x00\xff", 2), "00ff", ""},
      {"hex of an own key is not decoded", {.hex = true}, "/ha/korvel/x", "A", "41", ""},
      {"raw", {}, "/ha/korvel/x", "a\nb", "a\nb", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.d.Decode(c.key, c.value);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      // Only the start of the message is compared; the cause after the colon is left open.
      EXPECT_TRUE(base::HasPrefix(got.error().Text(), c.wantErr)) << got.error().Text();
    }
  }
}

// An empty value stays empty even for an own key, and another key's text is unchanged. The round
// trip keeps the leading space, so the text is stored as given and not reformatted as JSON.
TEST(Decoder, Encode) {
  EXPECT_EQ(encode("/ha/korvel/x", "").value(), "");
  EXPECT_EQ(encode("/other", "text").value(), "text");
  EXPECT_EQ(kvclient::DecodeToString(encode("/ha/korvel/x", " {\"a\": 1}").value()).value(),
            " {\"a\": 1}");
}

// Watch stamps are local time: the tests pin the zone.
class PrinterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // "EST5" is a POSIX zone five hours behind UTC with no daylight saving rule, so the offset is
    // -05:00 on every date. tzset makes the C library take up the changed variable.
    setenv("TZ", "EST5", 1);
    tzset();
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }

  // Each call gets its own stream and printer, so the returned text is the output of this one
  // item. With err given, it is overwritten on success too, which lets a test reuse the variable.
  std::string Print(const OutputFlags& f, const keyvalue::KeyValue& kv,
                    base::Error* err = nullptr) {
    std::ostringstream os;
    Output out(os);
    base::Error e = NewPrinter(f, out, clock_)->Print(kv);
    if (err) *err = e;
    return os.str();
  }
  std::string Event(const OutputFlags& f, const keyvalue::KeyWatchEvent& ev,
                    base::Error* err = nullptr) {
    std::ostringstream os;
    Output out(os);
    base::Error e = NewPrinter(f, out, clock_)->PrintWatchEvent(ev);
    if (err) *err = e;
    return os.str();
  }

  // 2026-12-19 10:04:05.123456789 UTC: 05:04:05 at -05:00.
  base::FakeClock clock_{base::Time::Date(2026, 12, 19, 10, 4, 5, 123456789)};
};

// Quotes in the key and a tab in the value need escaping in both forms. The TTL of 2500ms tells
// them apart: text shows "2.5s", JSON the whole seconds, 2.
const keyvalue::KeyValue kItem{.Generation = 7, .Key = "/k \"q\"", .Value = "v\tx", .TTL = 2500ms};

TEST_F(PrinterTest, TextItems) {
  EXPECT_EQ(Print({}, kItem), "key=\"/k \\\"q\\\"\" value=\"v\\tx\" generation=7 ttl=\"2.5s\"\n");
  // Without the field names the value is not quoted either, so the tab comes out as a real tab.
  EXPECT_EQ(Print({.ValuesOnly = true}, kItem), "v\tx\n");
  EXPECT_EQ(Print({.Hex = true}, {.Generation = 1, .Key = "/b", .Value = std::string("\0\xff", 2)}),
            "key=\"/b\" value=\"00ff\" generation=1 ttl=\"0s\"\n");
  EXPECT_EQ(Print({}, {.Key = "/k", .Value = "\xff", .TTL = 90s}),
            "key=\"/k\" value=\"\\xff\" generation=0 ttl=\"1m30s\"\n");
}

TEST_F(PrinterTest, JSONItems) {
  EXPECT_EQ(Print({.JSON = true}, kItem),
            "{\"key\":\"/k \\\"q\\\"\",\"value\":\"v\\tx\",\"generation\":7,\"ttl\":2}\n");
  // Markup characters as unicode escapes; invalid UTF-8 as U+FFFD, so the line stays JSON.
  std::string line = Print({.JSON = true}, {.Key = "/<&>", .Value = "a\xff"});
  EXPECT_EQ(line,
            "{\"key\":\"/\\u003c\\u0026\\u003e\",\"value\":\"a\\ufffd\",\"generation\":0,"
            "\"ttl\":0}\n");
  // The parser turns the escape back into U+FFFD, which is the bytes EF BF BD in UTF-8.
  EXPECT_EQ(nlohmann::json::parse(line)["value"], "a\xef\xbf\xbd");
}

TEST_F(PrinterTest, ValuesThatFailToRenderPrintNothing) {
  for (bool json : {false, true}) {
    base::Error err;
    // An own key with an empty value cannot be decoded, which makes it the simplest item that
    // fails to render.
    EXPECT_EQ(Print({.JSON = json, .Decode = true}, {.Key = "/ha/korvel/e"}, &err), "");
    ASSERT_TRUE(err);
    EXPECT_TRUE(base::HasPrefix(err.Text(), "failed to decode \"/ha/korvel/e\" value: "));
    // A put with an empty value still goes to the decoder and fails, unlike a deletion or an
    // expiry.
    const keyvalue::KeyWatchEvent put{keyvalue::KeyPut, keyvalue::KeyValue{.Key = "/ha/korvel/e"}};
    EXPECT_EQ(Event({.JSON = json, .Decode = true}, put, &err), "");
    EXPECT_TRUE(err);
  }
}

TEST_F(PrinterTest, TextWatchEvents) {
  const keyvalue::KeyValue kv{.Generation = 3, .Key = "/k", .Value = "v"};
  struct Case {
    keyvalue::KeyWatchEvent ev;
    std::string want;
  };
  // The fourth row uses a type number outside the enum: its tag is empty but the item is still
  // shown. The last row has no item, so the error text takes its place.
  const Case cases[] = {
      {{keyvalue::KeyPut, kv},
       "Dec 19 05:04:05.123 [PUT] key=\"/k\" value=\"v\" generation=3 ttl=\"0s\"\n"},
      {{keyvalue::KeyDeleted, keyvalue::KeyValue{.Generation = 4, .Key = "/k"}},
       "Dec 19 05:04:05.123 [DEL] key=\"/k\" value=\"\" generation=4 ttl=\"0s\"\n"},
      {{keyvalue::KeyExpired, keyvalue::KeyValue{.Generation = 5, .Key = "/k"}},
       "Dec 19 05:04:05.123 [EXP] key=\"/k\" value=\"\" generation=5 ttl=\"0s\"\n"},
      {{static_cast<keyvalue::KeyWatchEventType>(9), kv},
       "Dec 19 05:04:05.123 [] key=\"/k\" value=\"v\" generation=3 ttl=\"0s\"\n"},
      {{keyvalue::WatchError, std::nullopt, base::New("watch broke")},
       "Dec 19 05:04:05.123 [ERR] watch broke\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Event({}, c.ev), c.want);
  }
  EXPECT_EQ(Event({.ValuesOnly = true}, {keyvalue::KeyPut, kv}), "Dec 19 05:04:05.123 [PUT] v\n");
}

TEST_F(PrinterTest, JSONWatchEvents) {
  // 1900ms must come out as 1: the TTL is cut to whole seconds, not rounded.
  const keyvalue::KeyValue kv{.Generation = 3, .Key = "/k", .Value = "v", .TTL = 1900ms};
  EXPECT_EQ(Event({.JSON = true}, {keyvalue::KeyPut, kv}),
            "{\"timestamp\":\"2026-12-19T05:04:05.123456789-05:00\",\"type\":\"KeyPut\","
            "\"key\":\"/k\",\"value\":\"v\",\"generation\":3,\"ttl\":1}\n");
  EXPECT_EQ(nlohmann::json::parse(
                Event({.JSON = true}, {static_cast<keyvalue::KeyWatchEventType>(9), kv}))["type"],
            "Unknown");
  // In JSON a watch error prints nothing; the caller reports it through its result.
  EXPECT_EQ(Event({.JSON = true}, {keyvalue::WatchError, std::nullopt, base::New("x")}), "");
}

// A deletion or an expiry of an own key carries no value: under --decode it shows an empty
// value instead of failing the watch.
TEST_F(PrinterTest, GoneOwnKeysNeedNoDecoding) {
  for (auto type : {keyvalue::KeyDeleted, keyvalue::KeyExpired}) {
    base::Error err;
    std::string line =
        Event({.JSON = true, .Decode = true},
              {type, keyvalue::KeyValue{.Generation = 9, .Key = "/ha/korvel/x"}}, &err);
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(nlohmann::json::parse(line)["value"], "");
  }
}

TEST_F(PrinterTest, FailedWriteIsAnError) {
  std::ostringstream os;
  // The stream is broken before the first write, so the error must come from the state check in
  // Output::Write.
  os.setstate(std::ios::badbit);
  Output out(os);
  EXPECT_TRUE(NewPrinter({}, out, clock_)->Print(kItem));
}

}  // namespace
}  // namespace korvel::kvtool
