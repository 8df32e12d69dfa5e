#include "pkg/korvel/kvclient/text_codec.h"

#include <gtest/gtest.h>

#include "pkg/korvel/kvclient/zlib_stream.h"

namespace korvel::kvclient {
namespace {

TEST(TextCodec, RoundTripKeepsTextUnchanged) {
  // Not JSON, and JSON with blanks: neither is re-encoded.
  const std::string texts[] = {"plain text", "{ \"a\" :\t1 }\n", "", std::string("\xff\0z", 3)};
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    auto z = EncodeFromString(text);
    ASSERT_TRUE(z.has_value());
    auto back = DecodeToString(*z);
    ASSERT_TRUE(back.has_value()) << back.error().Text();
    EXPECT_EQ(*back, text);
  }
}

TEST(TextCodec, EncodesAtLevelNineWithoutDictionary) {
  auto z = EncodeFromString("x");
  ASSERT_TRUE(z.has_value());
  ASSERT_GE(z->size(), 2u);
  // CMF 0x78 (deflate, 32 KiB window); FLG 0xDA: maximum compression, no FDICT bit.
  EXPECT_EQ(static_cast<unsigned char>((*z)[0]), 0x78);
  EXPECT_EQ(static_cast<unsigned char>((*z)[1]), 0xDA);
}

TEST(TextCodec, ValuesThatDoNotInflateFail) {
  auto good = EncodeFromString("some text");
  ASSERT_TRUE(good.has_value());
  const std::string cases[] = {
      "",                                // the empty value holds no stream
      "plain",                           // not zlib at all
      good->substr(0, good->size() - 3)  // truncated
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size());
    EXPECT_FALSE(DecodeToString(c).has_value());
  }
}

}  // namespace
}  // namespace korvel::kvclient
