/*
 * Checks the display line through a table: each row holds one input line, its flags, its colour
 * choice and the exact result wanted, and runs on a fresh Transformer, so no line count carries
 * over between rows. The tests after the table call ScanObject and DecodeString directly for very
 * deep nesting, escapes and bad bytes. The last test gives two lines to one Transformer and reads
 * the line number back from a captured log message.
 */
#include "pkg/korvel/commandline/logtool/transformer.h"

#include <gtest/gtest.h>

#include "pkg/korvel/commandline/logtool/json_object.h"
#include "pkg/logging/capture.h"

namespace korvel::logtool {
namespace {

// The offset and the nine fraction digits both matter: 09:05:31 at +01:00 is wanted as written by
// default and as 08:05:31 with utc, and .123456789 is cut to .123456, where rounding would give
// .123457.
constexpr std::string_view kExample =
    R"({"time":"2024-03-07T09:05:31.123456789+01:00","level":"warning",)"
    R"("component":"agent_loop","msg":"x","node_id":"ab"})";

// Two outcomes must stay apart in want: nullopt for a hidden record, and the input itself for a
// line that cannot be transformed.
struct Case {
  std::string name;
  std::string line;
  ViewFlags flags;
  bool color;
  std::optional<std::string> want;  // nothing: hidden
};

ViewFlags With(bool ViewFlags::*flag) {
  ViewFlags f;
  f.*flag = true;
  return f;
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case; a
// failing row then prints its name.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class TransformerTable : public ::testing::TestWithParam<Case> {};

TEST_P(TransformerTable, Process) {
  const Case& c = GetParam();
  Transformer t(c.flags, c.color);
  EXPECT_EQ(t.Process(c.line), c.want);
}

// The time column of a record without a time member; the day is padded to two places, hence the
// two spaces.
const std::string kZero = "Jan  1 00:00:00.000000";

// Row names become part of the test names, so they must be unique and keep to letters, digits and
// underscores. A time or level of the wrong type returns the whole line unchanged, while a message
// of the wrong type is only left out.
INSTANTIATE_TEST_SUITE_P(
    Lines, TransformerTable,
    ::testing::Values(
        Case{"Example",
             std::string(kExample),
             {},
             false,
             R"(Mar  7 09:05:31.123456 WRN [agent_loop] x node_id="ab")"},
        Case{"ExampleInUTC", std::string(kExample), With(&ViewFlags::utc), false,
             R"(Mar  7 08:05:31.123456 WRN [agent_loop] x node_id="ab")"},
        Case{"DebugHidden", R"({"level":"debug","msg":"d"})", {}, false, std::nullopt},
        Case{"DebugShown", R"({"level":"debug","msg":"d"})", With(&ViewFlags::debug), false,
             kZero + " DBG d"},
        Case{"NotJSON", "plain \x1b[31mtext", {}, false, "plain \x1b[31mtext"},
        Case{"NumericTime", R"({"time":12,"msg":"m"})", {}, false, R"({"time":12,"msg":"m"})"},
        Case{"NullTime", R"({"time":null,"msg":"m"})", {}, false, R"({"time":null,"msg":"m"})"},
        Case{"TenFractionDigits",
             R"({"time":"2024-03-07T09:05:31.1234567891Z"})",
             {},
             false,
             R"({"time":"2024-03-07T09:05:31.1234567891Z"})"},
        Case{"AuxiliaryHidden",
             R"({"level":"info","msg":"m","instance_id":"i","parent":"p","k":1})",
             {},
             false,
             kZero + " INF m k=1"},
        Case{"AuxiliaryWithAll",
             R"({"level":"info","msg":"m","instance_id":"i","parent":"p","k":1})",
             With(&ViewFlags::allFields), false,
             kZero + R"( INF m instance_id="i" parent="p" k=1)"},
        Case{"NullMember",
             R"({"level":"info","msg":"m","err":null})",
             {},
             false,
             kZero + " INF m err="},
        Case{"RawValuesKept",
             R"({"level":"info","msg":"m","n":1.50E+3,"o":{"a":[1, "\u00e9"]}})",
             {},
             false,
             kZero + R"( INF m n=1.50E+3 o={"a":[1, "\u00e9"]})"},
        Case{"NoLevelLeavesAnEmptyTag", R"({"msg":"m"})", {}, false, kZero + "  m"},
        Case{"UnknownLevelAsWritten",
             R"({"level":"notice","msg":"m"})",
             {},
             false,
             kZero + " notice m"},
        Case{"LevelNotAString", R"({"level":3,"msg":"m"})", {}, false, R"({"level":3,"msg":"m"})"},
        Case{"MessageNotAString",
             R"({"level":"info","msg":7,"component":"c"})",
             {},
             false,
             kZero + " INF [c]"},
        Case{"ErrorColoured",
             R"({"level":"error","msg":"m"})",
             {},
             true,
             "\x1b[31m" + kZero + " ERR m\x1b[0m"},
        Case{"WarningColoured",
             R"({"level":"warning","msg":"m"})",
             {},
             true,
             "\x1b[33m" + kZero + " WRN m\x1b[0m"},
        Case{"DebugColoured", R"({"level":"debug","msg":"m"})", With(&ViewFlags::debug), true,
             "\x1b[90m" + kZero + " DBG m\x1b[0m"},
        Case{"InfoNotColoured", R"({"level":"info","msg":"m"})", {}, true, kZero + " INF m"},
        Case{"ErrorWithoutColour", R"({"level":"error","msg":"m"})", {}, false, kZero + " ERR m"},
        Case{"ControlCharactersEscaped",
             R"({"level":"x\u001b[2J","component":"c\r","msg":"a\u001b]0;t\u0007\tb\n\u0085"})",
             {},
             false,
             kZero + R"( x\x1b[2J [c\r] a\x1b]0;t\a)" + "\t" + R"(b\n\u0085)"},
        Case{"TrailingText", R"({"msg":"m"} x)", {}, false, R"({"msg":"m"} x)"},
        Case{"TrailingComma", R"({"msg":"m",})", {}, false, R"({"msg":"m",})"},
        Case{"LeadingZero", R"({"n":01})", {}, false, R"({"n":01})"},
        Case{"RawControlInString", "{\"msg\":\"a\x01\"}", {}, false, "{\"msg\":\"a\x01\"}"},
        Case{"UnclosedArray", R"({"a":[1,})", {}, false, R"({"a":[1,})"},
        Case{"BadEscape", R"({"msg":"\q"})", {}, false, R"({"msg":"\q"})"},
        Case{"NotAnObject", R"(["msg"])", {}, false, R"(["msg"])"}),
    [](const auto& info) { return info.param.name; });

TEST(ScanObject, DeepNestingNeedsNoCallStack) {
  const size_t depth = 30000;
  std::string line = R"({"a":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  auto members = ScanObject(line);
  ASSERT_TRUE(members.has_value()) << members.error().Text();
  ASSERT_EQ(members->size(), 1u);
  EXPECT_EQ((*members)[0].raw.size(), 2 * depth);
  // Cuts the last "]" and the brace, then puts the brace back: 30000 arrays opened, 29999 closed.
  EXPECT_FALSE(ScanObject(line.substr(0, line.size() - 2) + "}").has_value());
}

TEST(DecodeString, EscapesAndSurrogates) {
  EXPECT_EQ(DecodeString(R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")").value(),
            "a\"\\/\b\f\n\r\t\u00e9\U0001F600");
  // The literal is split because "\xffb" would be read as one hex escape. The lone byte 0xff is
  // not UTF-8 and decodes to U+FFFD instead of failing.
  EXPECT_EQ(DecodeString("\"a\xff"
                         "b\"")
                .value(),
            "a\uFFFDb");
  // A high surrogate must be followed by the escape of a low one; here an x follows.
  EXPECT_FALSE(DecodeString(R"("\ud83dx")").has_value());
  EXPECT_FALSE(DecodeString("12").has_value());
}

TEST(Transformer, CountsLinesAcrossCalls) {
  logging::CaptureForTest capture;
  Transformer t({}, false);
  t.Process(R"({"msg":"m"})");
  t.Process("{");
  auto messages = capture.Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], "log contains invalid JSON at line 2: unexpected end of JSON input");
}

}  // namespace
}  // namespace korvel::logtool
