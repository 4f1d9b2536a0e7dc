// One UTF-8 decoder for every room: what it accepts and refuses decides both the JSON
// text form's escapes and whether an EXIF text is read as UTF-8 or as Latin-1.
#include <gtest/gtest.h>

#include <string>

#include "common/text.h"

namespace nimbrel {
namespace {

TEST(Utf8, WellFormedSequencesDecodeToTheirCodePoints) {
  const struct {
    std::string bytes;
    char32_t cp;
  } cases[] = {
      {"A", U'A'},
      {"\xc5\xbe", U'\u017e'},              // ž
      {"\xe2\x82\xac", U'\u20ac'},          // €
      {"\xf0\x9f\x93\xb7", U'\U0001f4f7'},  // camera
      {"\xf4\x8f\xbf\xbf", U'\U0010ffff'},  // highest code point
  };
  for (const auto& c : cases) {
    char32_t cp = 0;
    EXPECT_EQ(decode_utf8(c.bytes, 0, cp), c.bytes.size()) << c.bytes;
    EXPECT_EQ(cp, c.cp) << c.bytes;
    EXPECT_TRUE(is_valid_utf8("x" + c.bytes + "y")) << c.bytes;
  }
}

TEST(Utf8, MalformedSequencesAreRefused) {
  const char* const cases[] = {
      "\x80",              // stray continuation byte
      "\xc0\xaf",          // overlong '/'
      "\xe0\x80\xaf",      // overlong '/', three bytes
      "\xed\xa0\x80",      // UTF-16 surrogate
      "\xf4\x90\x80\x80",  // above U+10FFFF
      "\xc5",              // cut off
      "\xe2\x82",          // cut off
      "\xe2\x28\xa1",      // second byte no continuation
      "\xff",              // never in UTF-8
  };
  for (const char* bytes : cases) {
    char32_t cp = 0;
    EXPECT_EQ(decode_utf8(bytes, 0, cp), 0u) << bytes;
    EXPECT_FALSE(is_valid_utf8(std::string("ok ") + bytes)) << bytes;
  }
  EXPECT_TRUE(is_valid_utf8(""));
}

TEST(Hex, DigitsOfEitherCase) {
  const std::string digits = "0123456789abcdefABCDEF";
  const int values[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                        11, 12, 13, 14, 15, 10, 11, 12, 13, 14, 15};
  for (std::size_t i = 0; i < digits.size(); ++i) EXPECT_EQ(hex_value(digits[i]), values[i]);
  for (const char c : std::string("gG/:@`\0 ", 8)) EXPECT_EQ(hex_value(c), -1) << int(c);
}

}  // namespace
}  // namespace nimbrel
