/*
 * Pins the exact output of quoting, UTF-8 checks and repair, splitting, trimming and JSON escaping
 * against literal byte strings.
 */
#include "pkg/base/text.h"

#include <gtest/gtest.h>

namespace korvel::base {
namespace {

TEST(Quote, EscapesLikeTheConventions) {
  // The input is a std::string, built with an explicit length for the NUL case, because a plain
  // literal would be cut at the NUL.
  struct {
    std::string in;
    const char* want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\tnl\n", "\"tab\\tnl\\n\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x7f", "\"\\x7f\""},
      {"\xff\xfe", "\"\\xff\\xfe\""},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want);
}

TEST(Text, UTF8Repair) {
  EXPECT_TRUE(ValidUTF8("caf\xc3\xa9"));
  // A lead byte that announces two bytes, with the second missing.
  EXPECT_FALSE(ValidUTF8("a\xc3"));
  EXPECT_FALSE(ValidUTF8("\xed\xa0\x80"));  // a surrogate
  EXPECT_EQ(ToValidUTF8("a\xffz"), "a\xEF\xBF\xBDz");
}

TEST(Text, Split) {
  EXPECT_EQ(Split("a/b//c", "/"), (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_EQ(Split("", "/"), (std::vector<std::string>{""}));
  EXPECT_EQ(TrimSpace("  x y \n"), "x y");
}

}  // namespace
}  // namespace korvel::base

#include "pkg/base/json_text.h"

namespace korvel::base {
namespace {

TEST(JSONString, EscapesAsPeersDo) {
  EXPECT_EQ(JSONString("a<b>&\"\\\n\x01"), "\"a\\u003cb\\u003e\\u0026\\\"\\\\\\n\\u0001\"");
  EXPECT_EQ(JSONString("\xe2\x80\xa8\xe2\x80\xa9"), "\"\\u2028\\u2029\"");
  // The literal is split after \xff because the c of caf would otherwise be read as another hex
  // digit.
  EXPECT_EQ(JSONString("ok\xff" "caf\xc3\xa9"), "\"ok\\ufffdcaf\xc3\xa9\"");
}

}  // namespace
}  // namespace korvel::base
